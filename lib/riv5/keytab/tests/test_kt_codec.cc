// The keytab file format and the old service-key table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../kt_codec.hpp"
#include "../../ccache/tests/fixture_bytes.hpp"

using namespace riv5kt;

namespace {

// Builds keytab and service-key files byte by byte and checks what decode, decode_srvtab and
// encode_record make of them. Each Bytes call appends to one growing buffer and returns the
// object, so calls chain in file order. The tests hand the buffer to the codec and compare the
// records, their key version numbers and append_at, the offset where the readable records end. A
// test that sets the byte order must do so before it writes multi-byte fields.
struct Bytes : FixtureBytes<Bytes> {
    Bytes &counted(const std::string &s) {
        u16(static_cast<uint16_t>(s.size()));
        v.insert(v.end(), s.begin(), s.end());
        return *this;
    }
    Bytes &raw(const std::string &s) {
        v.insert(v.end(), s.begin(), s.end());
        return *this;
    }
    // One record: size, then the entry (version 1 counts the realm, has no name type).
    Bytes &record(int version, std::vector<std::string> comps, uint8_t vno8, uint16_t enctype,
                  const std::string &key, bool with32, uint32_t vno32) {
        // The entry is built in its own buffer because the size in front of it is known only once
        // it is complete. It takes over the outer byte order, so size and fields agree.
        Bytes e;
        e.big = big;
        // With the two components host and a.example.test the count is 2 in version 2 and 3 in
        // version 1.
        e.u16(static_cast<uint16_t>(comps.size() + (version == 1 ? 1 : 0)));
        e.counted("EXAMPLE.TEST");
        for (auto &c : comps)
            e.counted(c);
        if (version == 2)
            e.u32(1);
        e.u32(1700000000).u8(vno8).u16(enctype).counted(key);
        if (with32)
            e.u32(vno32);
        u32(static_cast<uint32_t>(e.v.size()));
        v.insert(v.end(), e.v.begin(), e.v.end());
        return *this;
    }
};

}  // namespace

TEST(KeytabCodec, VersionsHolesAndVersionNumbers) {
    for (int version = 1; version <= 2; version++) {
        SCOPED_TRACE(version);
        Bytes b;
        // Version 1 files use the byte order of the machine, version 2 files are big-endian on
        // every host.
        b.big = version == 2 ? true : host_big();
        b.u8(5).u8(static_cast<uint8_t>(version));
        b.record(version, {"host", "a.example.test"}, 3, 18, std::string(32, 'a'), false, 0);
        // A negative size marks deleted space: -12 means skip 12 bytes. The hole still takes a
        // slot in img.records, which is why four records are expected below.
        b.u32(static_cast<uint32_t>(-12)).raw(std::string(12, '\0'));  // a hole
        // 260 is 0x104, and its low byte is the 4 in the 8-bit field. The decoder must report 260,
        // so the 32-bit field wins when it is present and not zero.
        b.record(version, {"host", "a.example.test"}, 4, 17, std::string(16, 'b'), true, 260);
        // Zero in the 32-bit field counts as absent, so the version stays 9 and vno8_only is set.
        b.record(version, {"svc"}, 9, 18, std::string(32, 'c'), true, 0);  // zero 32-bit version
        Image img;
        ASSERT_EQ(decode(b.v, img), Status::ok);
        EXPECT_EQ(img.version, version);
        ASSERT_EQ(img.records.size(), 4u);
        EXPECT_EQ(img.records[1].kind, RecordKind::hole);
        const Entry &e0 = img.records[0].entry;
        EXPECT_EQ(e0.principal.comps, (std::vector<std::string>{"host", "a.example.test"}));
        EXPECT_EQ(e0.principal.realm, "EXAMPLE.TEST");
        EXPECT_EQ(e0.vno, 3u);
        EXPECT_TRUE(e0.vno8_only);
        EXPECT_EQ(e0.enctype, 18);
        EXPECT_EQ(e0.timestamp, 1700000000);
        const Entry &e2 = img.records[2].entry;
        EXPECT_EQ(e2.vno, 260u);
        EXPECT_FALSE(e2.vno8_only);
        const Entry &e3 = img.records[3].entry;
        EXPECT_EQ(e3.vno, 9u);
        EXPECT_TRUE(e3.vno8_only);
        EXPECT_EQ(img.append_at, b.v.size());
    }
}

TEST(KeytabCodec, EndMarkerTornTailAndBadRecord) {
    Bytes b;
    b.u8(5).u8(2);
    b.record(2, {"a"}, 1, 18, "k", true, 1);
    size_t first_end = b.v.size();
    b.u32(0).u32(0x55555555);  // end of entries, then junk
    Image img;
    ASSERT_EQ(decode(b.v, img), Status::ok);
    EXPECT_EQ(img.records.size(), 1u);
    // append_at is the offset of the zero size itself, not of the bytes after it.
    EXPECT_EQ(img.append_at, first_end);

    Bytes t;
    t.u8(5).u8(2);
    t.record(2, {"a"}, 1, 18, "k", true, 1);
    size_t end = t.v.size();
    t.u32(1000).raw("short");  // a record larger than the rest of the file
    // The torn record is dropped without an error and append_at stays at its size field. img is
    // reused throughout this test, so the count of 1 also shows that decode replaces old contents.
    ASSERT_EQ(decode(t.v, img), Status::ok);
    EXPECT_EQ(img.records.size(), 1u);
    EXPECT_EQ(img.append_at, end);

    // A count of 65535 components in a 20-byte record: refused before the list is sized.
    Bytes many;
    // The 20 bytes are the count (2), the realm with its length (2 + 12) and four more, so the
    // record itself is complete and only the component count is false.
    many.u8(5).u8(2).u32(20).u16(0xFFFF).counted("EXAMPLE.TEST").raw("abcd");
    ASSERT_EQ(decode(many.v, img), Status::ok);
    ASSERT_EQ(img.records.size(), 1u);
    EXPECT_EQ(img.records[0].kind, RecordKind::bad);

    Bytes bad;
    bad.u8(5).u8(2).u32(3).raw("xyz");  // complete record that is not an entry
    ASSERT_EQ(decode(bad.v, img), Status::ok);
    ASSERT_EQ(img.records.size(), 1u);
    EXPECT_EQ(img.records[0].kind, RecordKind::bad);

    EXPECT_EQ(decode({}, img), Status::empty);
    std::vector<uint8_t> v3{5, 3};
    EXPECT_EQ(decode(v3, img), Status::bad_version);
    // A lone first byte is reported as a bad version; only a file without any bytes is empty.
    std::vector<uint8_t> one{5};
    EXPECT_EQ(decode(one, img), Status::bad_version);
}

TEST(KeytabCodec, EncodeWritesVersion2WithBothVersionFields) {
    Entry e;
    e.principal = riv5cc::Princ{3, "EXAMPLE.TEST", {"host", "h"}};
    e.timestamp = 42;
    e.vno = 0x1234;
    e.enctype = 18;
    e.key = WipedBytes(std::vector<uint8_t>(32, 7));
    WipedBytes out;
    encode_file_header(2, out);
    ASSERT_TRUE(encode_record(e, 2, out));
    // size(4) count(2) realm(2+12) comps(2+4, 2+1) nametype(4) ts(4) vno8(1) enctype(2) key(2+32) vno(4)
    EXPECT_EQ(out.size(), 2u + 4 + 2 + 14 + 6 + 3 + 4 + 4 + 1 + 2 + 34 + 4);
    // The offset adds up to 39, just past the timestamp. The 8-bit field keeps only 0x34 of
    // 0x1234; the full number returns from the 32-bit field at the end.
    EXPECT_EQ(out[2 + 4 + 2 + 14 + 6 + 3 + 4 + 4], 0x34);  // vno & 0xff
    Image img;
    ASSERT_EQ(decode(out.span(), img), Status::ok);
    ASSERT_EQ(img.records.size(), 1u);
    EXPECT_EQ(img.records[0].entry.vno, 0x1234u);
    EXPECT_EQ(img.records[0].entry.principal.type, 3);

    // 70000 does not fit the 16-bit length in front of a component, so encoding has to fail
    // instead of writing a shortened length.
    e.principal.comps.push_back(std::string(70000, 'x'));
    EXPECT_FALSE(encode_record(e, 2, out));
}

TEST(KeytabCodec, Srvtab) {
    auto rec = [](const std::string &name, const std::string &inst, const std::string &realm, uint8_t vno) {
        // Adding '\0' as a char keeps the NUL in the string; as a string literal it would add
        // nothing.
        std::string s = name + '\0' + inst + '\0' + realm + '\0';
        s.push_back(static_cast<char>(vno));
        s += "KEYBYTES";
        return s;
    };
    std::string file = rec("rcmd", "host1", "EX.TEST", 2) + rec("svc", "", "EX.TEST", 5);
    std::vector<Entry> out;
    ASSERT_TRUE(decode_srvtab({reinterpret_cast<const uint8_t *>(file.data()), file.size()}, out));
    ASSERT_EQ(out.size(), 2u);
    // The old service name rcmd is translated to host. In the second record the empty instance
    // yields no component at all, leaving svc alone.
    EXPECT_EQ(out[0].principal.comps, (std::vector<std::string>{"host", "host1"}));
    EXPECT_EQ(out[0].principal.realm, "EX.TEST");
    EXPECT_EQ(out[0].principal.type, 0);
    EXPECT_EQ(out[0].vno, 2u);
    EXPECT_EQ(out[0].enctype, 1);
    EXPECT_EQ(out[0].key.size(), 8u);
    EXPECT_EQ(out[1].principal.comps, std::vector<std::string>{"svc"});

    // A record cut off by the end of the file ends the list.
    std::string cut = file + "abc";
    ASSERT_TRUE(decode_srvtab({reinterpret_cast<const uint8_t *>(cut.data()), cut.size()}, out));
    EXPECT_EQ(out.size(), 2u);

    // 39 characters and the NUL fit; 40 characters without a NUL in reach do not.
    std::string fits = rec(std::string(39, 'n'), "i", "R", 1);
    ASSERT_TRUE(decode_srvtab({reinterpret_cast<const uint8_t *>(fits.data()), fits.size()}, out));
    EXPECT_EQ(out.size(), 1u);
    std::string too_long = rec(std::string(40, 'n'), "i", "R", 1);
    // An overlong name fails the whole call, unlike the cut-off tail above, which only ends the
    // list.
    EXPECT_FALSE(decode_srvtab({reinterpret_cast<const uint8_t *>(too_long.data()), too_long.size()}, out));
}
