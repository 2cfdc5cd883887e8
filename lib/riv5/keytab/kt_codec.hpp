// The keytab file format (version 2 written, version 1 read) and the old service-key table
// (SRVTAB): pure functions between bytes and entries.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "../ccache/cc_codec.hpp"

// Internal to the library: kept out of its exported symbols.
#pragma GCC visibility push(hidden)

namespace riv5kt {

using riv5cc::Princ;
using riv5int::WipedBytes;

struct Entry {
    Princ principal;
    int32_t timestamp = 0;
    uint32_t vno = 0;
    bool vno8_only = false;  // the record carried only the 8-bit version
    int32_t enctype = 0;
    WipedBytes key;
};

enum class RecordKind { entry, hole, bad };

struct Record {
    RecordKind kind = RecordKind::entry;
    size_t offset = 0;  // of the size field
    size_t length = 0;  // octets after the size field
    Entry entry;        // when kind == entry
};

enum class Status { ok, empty, bad_version };

struct Image {
    int version = 2;
    std::vector<Record> records;  // in file order, holes included
    size_t append_at = 0;         // end of the last complete record
};

constexpr size_t kMaxFileSize = 64u << 20;

// Decodes a keytab file. A zero-length file is Status::empty (a new keytab).
Status decode(std::span<const uint8_t> file, Image &out);

// Encodes one record (size field and entry) in the given version; false when a field does not
// fit the 16-bit lengths of the format.
bool encode_record(const Entry &e, int version, WipedBytes &out);

// The two version octets of a new file.
void encode_file_header(int version, WipedBytes &out);

// An SRVTAB file: records of name, instance, realm (NUL-terminated, 40 octets at most each),
// version octet and 8 key octets. A record cut off by the end of the file ends the list; a
// string without its NUL makes the whole file bad (returns false).
bool decode_srvtab(std::span<const uint8_t> file, std::vector<Entry> &out);

}  // namespace riv5kt

#pragma GCC visibility pop
