// The binary credential-cache file format, versions 1 to 4: pure functions between bytes and an
// in-memory image. Versions 1 and 2 are in the byte order of the host that wrote them (read as
// this host's order); versions 3 and 4 are big-endian. Version 4 is what we write.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "riv5int/bytes_order.h"

// Internal to the library: kept out of its exported symbols.
#pragma GCC visibility push(hidden)

namespace riv5cc {

using riv5int::WipedBytes;

struct Princ {
    int32_t type = 0;
    std::string realm;
    std::vector<std::string> comps;
    bool operator==(const Princ &o) const { return realm == o.realm && comps == o.comps; }
};

// An address or an authorization-data element: a 16-bit type and its bytes.
struct Typed {
    int32_t type = 0;
    WipedBytes data;
    bool operator==(const Typed &o) const { return type == o.type && data == o.data; }
};

struct Cred {
    Princ client, server;
    int32_t enctype = 0;
    WipedBytes key;
    int32_t authtime = 0, starttime = 0, endtime = 0, renew_till = 0;
    uint8_t is_skey = 0;
    uint32_t flags = 0;
    std::vector<Typed> addrs;
    std::vector<Typed> authdata;
    WipedBytes ticket, second_ticket;
};

struct Header {
    int version = 4;
    bool has_offset = false;
    int32_t offset_sec = 0, offset_usec = 0;
};

enum class Status {
    ok,
    empty,      // zero-length file: not initialised
    bad_version,
    format,     // header or default principal cannot be read
};

struct Image {
    Header header;
    Princ principal;
    std::vector<Cred> creds;
    size_t header_end = 0;    // offset of the first credential
    size_t complete_end = 0;  // offset just past the last complete credential
};

// Largest cache file we read.
constexpr size_t kMaxFileSize = 64u << 20;

// Decodes a whole file. With creds false only the header and principal are read. A credential cut
// off by the end of the data ends the list (complete_end says where).
Status decode(std::span<const uint8_t> file, Image &out, bool creds = true);

// Encodes the version-4 header and default principal.
void encode_header(const Header &h, const Princ &p, WipedBytes &out);
// Encodes one credential in version-4 form.
void encode_cred(const Cred &c, WipedBytes &out);
// Encodes in the given version (1 to 4) and byte order; for tests and fixtures.
void encode_header_version(const Header &h, const Princ &p, int version, bool big_endian, WipedBytes &out);
void encode_cred_version(const Cred &c, int version, bool big_endian, WipedBytes &out);

}  // namespace riv5cc

#pragma GCC visibility pop
