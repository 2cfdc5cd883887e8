// The binary credential-cache file format, versions 1 to 4.
#include "cc_codec.hpp"

namespace riv5cc {

using Reader = riv5int::OrderedReader;
using Writer = riv5int::OrderedWriter;

namespace {

constexpr uint16_t kTagKdcOffset = 1;

// Reads a 32-bit length and then that many bytes. The result is a view and not a copy, so callers
// copy what they keep.
bool read_data(Reader &r, std::span<const uint8_t> &out) {
    uint32_t len;
    return r.u32(len) && r.bytes(len, out);
}

bool read_string(Reader &r, std::string &out) {
    std::span<const uint8_t> s;
    if (!read_data(r, s))
        return false;
    out.assign(reinterpret_cast<const char *>(s.data()), s.size());
    return true;
}

bool read_secure(Reader &r, WipedBytes &out) {
    std::span<const uint8_t> s;
    if (!read_data(r, s))
        return false;
    out = WipedBytes(s);
    return true;
}

bool read_principal(Reader &r, int version, Princ &p) {
    uint32_t count;
    p = Princ{};
    if (version == 1) {
        // Version 1 stores no name type and counts the realm as a component: a stored 3 means the
        // realm plus two components. Zero is refused first because the decrement would wrap to
        // 4294967295.
        if (!r.u32(count) || count == 0)
            return false;
        count--;
    } else {
        uint32_t type;
        if (!r.u32(type) || !r.u32(count))
            return false;
        p.type = static_cast<int32_t>(type);
    }
    // Each component takes at least its four length bytes.
    if (count > r.remaining() / 4)
        return false;
    if (!read_string(r, p.realm))
        return false;
    // The check above bounds this allocation: with 100 bytes left, a count over 25 has already
    // been refused.
    p.comps.resize(count);
    for (auto &c : p.comps)
        if (!read_string(r, c))
            return false;
    return true;
}

bool read_typed_list(Reader &r, std::vector<Typed> &out) {
    uint32_t n;
    // An entry takes at least six bytes, two of type and four of length, so a corrupt count fails
    // here before the resize.
    if (!r.u32(n) || n > r.remaining() / 6)
        return false;
    out.resize(n);
    for (auto &t : out) {
        uint16_t type;
        if (!r.u16(type) || !read_secure(r, t.data))
            return false;
        t.type = type;
    }
    return true;
}

bool read_cred(Reader &r, int version, Cred &c) {
    if (!read_principal(r, version, c.client) || !read_principal(r, version, c.server))
        return false;
    uint16_t enctype;
    if (!r.u16(enctype))
        return false;
    // Version 3 stores the enctype twice. The second value is dropped, but it must be read or the
    // fields after it would be misaligned.
    if (version == 3) {
        uint16_t again;
        if (!r.u16(again))
            return false;
    }
    // Going through int16_t restores the sign: 0xFFFF becomes -1.
    c.enctype = static_cast<int16_t>(enctype);
    if (!read_secure(r, c.key))
        return false;
    uint32_t t[4];
    for (auto &v : t)
        if (!r.u32(v))
            return false;
    c.authtime = static_cast<int32_t>(t[0]);
    c.starttime = static_cast<int32_t>(t[1]);
    c.endtime = static_cast<int32_t>(t[2]);
    c.renew_till = static_cast<int32_t>(t[3]);
    if (!r.u8(c.is_skey) || !r.u32(c.flags))
        return false;
    if (!read_typed_list(r, c.addrs) || !read_typed_list(r, c.authdata))
        return false;
    return read_secure(r, c.ticket) && read_secure(r, c.second_ticket);
}

// Walks the version 4 header tags within their declared total length. sub() has already consumed
// the value's n bytes, so an unknown tag, or an offset tag of another length, is skipped without
// an error.
bool read_header_tags(Reader &r, Header &h) {
    uint16_t len;
    Reader tags({}, true);
    if (!r.u16(len) || !r.sub(len, tags))
        return false;
    while (!tags.empty()) {
        uint16_t tag, n;
        Reader val({}, true);
        if (!tags.u16(tag) || !tags.u16(n) || !tags.sub(n, val))
            return false;
        if (tag == kTagKdcOffset && n == 8) {
            // The length of 8 covers both 32-bit values, so these two reads need no check.
            int32_t s = 0, us = 0;
            val.s32(s);
            val.s32(us);
            h.has_offset = true;
            h.offset_sec = s;
            h.offset_usec = us;
        }
    }
    return true;
}

void write_data(Writer &w, std::span<const uint8_t> s) {
    w.u32(static_cast<uint32_t>(s.size()));
    w.bytes(s);
}

void write_string(Writer &w, const std::string &s) {
    w.u32(static_cast<uint32_t>(s.size()));
    w.bytes(std::string_view(s));
}

// Mirrors read_principal(): version 1 writes the component count plus one for the realm and leaves
// out p.type.
void write_principal(Writer &w, const Princ &p, int version) {
    if (version == 1) {
        w.u32(static_cast<uint32_t>(p.comps.size() + 1));
    } else {
        w.u32(static_cast<uint32_t>(p.type));
        w.u32(static_cast<uint32_t>(p.comps.size()));
    }
    write_string(w, p.realm);
    for (const auto &c : p.comps)
        write_string(w, c);
}

void write_typed_list(Writer &w, const std::vector<Typed> &l) {
    w.u32(static_cast<uint32_t>(l.size()));
    for (const auto &t : l) {
        w.u16(static_cast<uint16_t>(t.type));
        write_data(w, t.data.span());
    }
}

}  // namespace

// An empty file gets its own status, distinct from a malformed one. A damaged header or principal
// is an error, but a damaged credential just ends the list, and the records before it are returned
// with Status::ok.
Status decode(std::span<const uint8_t> file, Image &out, bool creds) {
    out = Image{};
    if (file.empty())
        return Status::empty;
    Reader r(file, true);
    uint8_t major, minor;
    if (!r.u8(major) || !r.u8(minor))
        return Status::format;
    if (major != 5 || minor < 1 || minor > 4)
        return Status::bad_version;
    int version = minor;
    out.header.version = version;
    // The byte order depends on the version, so it is set after the two single-byte version fields
    // and before any wider value. Versions 3 and 4 are big-endian; 1 and 2 are read in this host's
    // order.
    r.set_big_endian(version >= 3 ? true : riv5int::host_is_big_endian());
    if (version == 4 && !read_header_tags(r, out.header))
        return Status::format;
    if (!read_principal(r, version, out.principal))
        return Status::format;
    // header_end marks where credentials begin. complete_end starts there and moves past each
    // whole record, so after a full decode any bytes beyond it are a torn tail.
    out.header_end = out.complete_end = r.offset();
    if (!creds)
        return Status::ok;
    while (!r.empty()) {
        Cred c;
        if (!read_cred(r, version, c))
            break;  // a torn tail: the record was cut off
        out.creds.push_back(std::move(c));
        out.complete_end = r.offset();
    }
    return Status::ok;
}

// big_endian matters just for versions 1 and 2.
void encode_header_version(const Header &h, const Princ &p, int version, bool big_endian, WipedBytes &out) {
    Writer w(version >= 3 ? true : big_endian);
    w.u8(5);
    w.u8(static_cast<uint8_t>(version));
    if (version == 4) {
        if (h.has_offset) {
            // Total tag length: 2 bytes of tag, 2 of length and 8 of value make 12. Without an
            // offset a zero length is still written, because the reader expects the field.
            w.u16(12);
            w.u16(kTagKdcOffset);
            w.u16(8);
            w.u32(static_cast<uint32_t>(h.offset_sec));
            w.u32(static_cast<uint32_t>(h.offset_usec));
        } else {
            w.u16(0);
        }
    }
    write_principal(w, p, version);
    // Appends to out, so a header and its credentials can be built up in one buffer.
    out.append(w.buffer().span());
}

// The field order must match read_cred() exactly: a record has no overall length, so one misplaced
// field shifts everything after it.
void encode_cred_version(const Cred &c, int version, bool big_endian, WipedBytes &out) {
    Writer w(version >= 3 ? true : big_endian);
    write_principal(w, c.client, version);
    write_principal(w, c.server, version);
    w.u16(static_cast<uint16_t>(c.enctype));
    if (version == 3)
        w.u16(static_cast<uint16_t>(c.enctype));
    write_data(w, c.key.span());
    w.u32(static_cast<uint32_t>(c.authtime));
    w.u32(static_cast<uint32_t>(c.starttime));
    w.u32(static_cast<uint32_t>(c.endtime));
    w.u32(static_cast<uint32_t>(c.renew_till));
    w.u8(c.is_skey);
    w.u32(c.flags);
    write_typed_list(w, c.addrs);
    write_typed_list(w, c.authdata);
    write_data(w, c.ticket.span());
    write_data(w, c.second_ticket.span());
    out.append(w.buffer().span());
}

void encode_header(const Header &h, const Princ &p, WipedBytes &out) {
    encode_header_version(h, p, 4, true, out);
}

// Records do not carry a version, so this suits files with a version 4 header; for an older file
// use encode_cred_version() with that file's version and byte order.
void encode_cred(const Cred &c, WipedBytes &out) { encode_cred_version(c, 4, true, out); }

}  // namespace riv5cc
