// The database's record codecs read and write through the shared cursor pair
// (riv5int/bytes.h): a Reader never reads past what remains, a Writer wipes its storage.
#ifndef KDB_BYTES_H
#define KDB_BYTES_H

#include "riv5int/bytes.h"

namespace kdb {

using Reader = riv5int::ByteReader;
using Writer = riv5int::ByteBuilder;

}  // namespace kdb

#endif
