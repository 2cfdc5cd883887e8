// The keytab file format and the old service-key table.
#include "kt_codec.hpp"

namespace riv5kt {

using Reader = riv5int::OrderedReader;
using Writer = riv5int::OrderedWriter;

namespace {

// Reads a 16-bit length and then that many bytes. Embedded NULs survive because the string is
// assigned by size.
bool read_counted(Reader &r, std::string &out) {
    uint16_t len;
    std::span<const uint8_t> s;
    if (!r.u16(len) || !r.bytes(len, s))
        return false;
    out.assign(reinterpret_cast<const char *>(s.data()), s.size());
    return true;
}

bool decode_entry(Reader &r, int version, Entry &e) {
    uint16_t count;
    if (!r.u16(count))
        return false;
    if (version == 1) {
        if (count == 0)
            return false;
        count--;
    }
    if (!read_counted(r, e.principal.realm))
        return false;
    // Each component takes at least its two length bytes.
    if (count > r.remaining() / 2)
        return false;
    e.principal.comps.resize(count);
    for (auto &c : e.principal.comps)
        if (!read_counted(r, c))
            return false;
    if (version == 2) {
        uint32_t nt;
        if (!r.u32(nt))
            return false;
        e.principal.type = static_cast<int32_t>(nt);
    }
    uint32_t ts;
    uint8_t vno8;
    uint16_t enctype, keylen;
    std::span<const uint8_t> key;
    if (!r.u32(ts) || !r.u8(vno8) || !r.u16(enctype) || !r.u16(keylen) || !r.bytes(keylen, key))
        return false;
    e.timestamp = static_cast<int32_t>(ts);
    e.enctype = static_cast<int16_t>(enctype);
    e.key = WipedBytes(key);
    e.vno = vno8;
    e.vno8_only = true;
    uint32_t vno32;
    if (r.remaining() >= 4 && r.u32(vno32) && vno32 != 0) {
        e.vno = vno32;
        e.vno8_only = false;
    }
    return true;
}

bool write_counted(Writer &w, const std::string &s) {
    if (s.size() > 0xFFFF)
        return false;
    w.u16(static_cast<uint16_t>(s.size()));
    w.bytes(std::string_view(s));
    return true;
}

}  // namespace

Status decode(std::span<const uint8_t> file, Image &out) {
    out = Image{};
    if (file.empty())
        return Status::empty;
    if (file.size() < 2 || file[0] != 5 || (file[1] != 1 && file[1] != 2))
        return Status::bad_version;
    out.version = file[1];
    Reader r(file, out.version == 2 ? true : riv5int::host_is_big_endian());
    r.skip(2);
    out.append_at = 2;
    while (r.remaining() >= 4) {
        size_t at = r.offset();
        int32_t size = 0;
        r.s32(size);
        if (size == 0)
            break;  // end of the entries
        size_t len = size < 0 ? static_cast<size_t>(-static_cast<int64_t>(size)) : static_cast<size_t>(size);
        Reader body({}, true);
        if (!r.sub(len, body))
            break;  // torn tail
        Record rec;
        rec.offset = at;
        rec.length = len;
        if (size < 0) {
            rec.kind = RecordKind::hole;
        } else if (!decode_entry(body, out.version, rec.entry)) {
            rec.kind = RecordKind::bad;
            rec.entry = Entry{};
        }
        out.records.push_back(std::move(rec));
        out.append_at = r.offset();
    }
    return Status::ok;
}

void encode_file_header(int version, WipedBytes &out) {
    uint8_t h[2] = {5, static_cast<uint8_t>(version)};
    out.append(h, 2);
}

bool encode_record(const Entry &e, int version, WipedBytes &out) {
    bool big = version == 2 ? true : riv5int::host_is_big_endian();
    Writer w(big);
    w.u32(0);  // size, patched below
    size_t ncomp = e.principal.comps.size() + (version == 1 ? 1 : 0);
    if (ncomp > 0xFFFF || e.key.size() > 0xFFFF || e.enctype < -32768 || e.enctype > 32767)
        return false;
    w.u16(static_cast<uint16_t>(ncomp));
    if (!write_counted(w, e.principal.realm))
        return false;
    for (const auto &c : e.principal.comps)
        if (!write_counted(w, c))
            return false;
    if (version == 2)
        w.u32(static_cast<uint32_t>(e.principal.type));
    w.u32(static_cast<uint32_t>(e.timestamp));
    w.u8(static_cast<uint8_t>(e.vno & 0xFF));
    w.u16(static_cast<uint16_t>(e.enctype));
    w.u16(static_cast<uint16_t>(e.key.size()));
    w.bytes(e.key.span());
    w.u32(e.vno);
    size_t body = w.size() - 4;
    if (body > 0x7FFFFFFF)
        return false;
    w.patch_u32(0, static_cast<uint32_t>(body));
    out.append(w.buffer().span());
    return true;
}

bool decode_srvtab(std::span<const uint8_t> file, std::vector<Entry> &out) {
    out.clear();
    Reader r(file, true);
    auto read_z = [&](std::string &s, bool &cut) {
        size_t avail = r.remaining();
        size_t lim = avail < 40 ? avail : 40;
        std::span<const uint8_t> peek;
        Reader probe = r;
        probe.bytes(lim, peek);
        for (size_t i = 0; i < peek.size(); i++) {
            if (peek[i] == 0) {
                s.assign(reinterpret_cast<const char *>(peek.data()), i);
                r.skip(i + 1);
                return true;
            }
        }
        // No NUL: cut off by the end of the file when fewer than 40 octets remained.
        cut = avail < 40;
        return false;
    };
    while (!r.empty()) {
        Entry e;
        std::string name, inst, realm;
        bool cut = false;
        if (!read_z(name, cut) || !read_z(inst, cut) || !read_z(realm, cut)) {
            if (cut)
                return true;
            return false;
        }
        uint8_t vno;
        std::span<const uint8_t> key;
        if (!r.u8(vno) || !r.bytes(8, key))
            return true;  // cut off
        if (name == "rcmd")
            name = "host";
        e.principal.type = 0;
        e.principal.realm = realm;
        e.principal.comps.push_back(name);
        if (!inst.empty())
            e.principal.comps.push_back(inst);
        e.timestamp = 0;
        e.vno = vno;
        e.vno8_only = true;
        e.enctype = 1;
        e.key = WipedBytes(key);
        out.push_back(std::move(e));
    }
    return true;
}

}  // namespace riv5kt
