#ifndef FUZZ_KDC_STUB_DB_H
#define FUZZ_KDC_STUB_DB_H

#include <riv5/types.h>

// The clear key of the given index (0 aes256, 1 rc4) that every stub principal holds.
void stub_db_key(int index, riv5_keyblock *out);

#endif
