// The credential-cache file format: fixtures of every version, round trips, torn tails, headers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../cc_codec.hpp"
#include "fixture_bytes.hpp"

using namespace riv5cc;

namespace {

// Builds cache files byte by byte, independently of the encoder, so that the decoder is checked
// against a separate description of each version. The helpers append to one buffer and return the
// object, which lets calls be chained in file order. The tests decode such buffers, or encoder
// output, into an Image and compare its fields, the status, and the offset where the last complete
// record ends. The byte order must be chosen before the first number is written.
struct Bytes : FixtureBytes<Bytes> {
    Bytes &data(const std::string &s) {
        u32(static_cast<uint32_t>(s.size()));
        v.insert(v.end(), s.begin(), s.end());
        return *this;
    }
    // Version 1 has no type field and counts the realm among the components, so {"alice"} is
    // written as 2 and the type argument is dropped. Later versions write the type and then 1.
    Bytes &princ(int version, uint32_t type, const std::string &realm, std::vector<std::string> comps) {
        if (version == 1) {
            u32(static_cast<uint32_t>(comps.size() + 1));
        } else {
            u32(type);
            u32(static_cast<uint32_t>(comps.size()));
        }
        data(realm);
        for (auto &c : comps)
            data(c);
        return *this;
    }
    Bytes &cred(int version) {
        princ(version, 1, "EXAMPLE.TEST", {"alice"});
        princ(version, 2, "EXAMPLE.TEST", {"krbtgt", "EXAMPLE.TEST"});
        u16(18);
        // Version 3 alone stores the enctype twice. A decoder that missed this would read the
        // second copy as part of the key length.
        if (version == 3)
            u16(18);
        data(std::string(32, 'k'));
        u32(100).u32(0).u32(300).u32(400);
        u8(0).u32(0x40e00000);
        // One address: the count, its type, and its length with the data. The explicit size keeps
        // the zero bytes in the literal.
        u32(1).u16(2).data(std::string("\x7f\x00\x00\x01", 4));
        // The count of authorization data entries is zero, so the ticket follows directly.
        u32(0);
        data("TICKET-BYTES").data("");
        return *this;
    }
};

}  // namespace

TEST(CcacheCodec, DecodesEveryVersion) {
    for (int version = 1; version <= 4; version++) {
        SCOPED_TRACE(version);
        Bytes b;
        b.big = version >= 3 ? true : host_big();
        b.u8(5).u8(static_cast<uint8_t>(version));
        // Only version 4 has a header length after the version bytes, here zero for no tags.
        if (version == 4)
            b.u16(0);
        b.princ(version, 1, "EXAMPLE.TEST", {"alice"});
        b.cred(version);
        Image img;
        ASSERT_EQ(decode(b.v, img), Status::ok);
        EXPECT_EQ(img.header.version, version);
        EXPECT_EQ(img.principal.realm, "EXAMPLE.TEST");
        ASSERT_EQ(img.principal.comps, std::vector<std::string>{"alice"});
        EXPECT_EQ(img.principal.type, version == 1 ? 0 : 1);
        ASSERT_EQ(img.creds.size(), 1u);
        const Cred &c = img.creds[0];
        EXPECT_EQ(c.server.comps, (std::vector<std::string>{"krbtgt", "EXAMPLE.TEST"}));
        EXPECT_EQ(c.enctype, 18);
        EXPECT_EQ(c.key.size(), 32u);
        EXPECT_EQ(c.authtime, 100);
        EXPECT_EQ(c.endtime, 300);
        EXPECT_EQ(c.renew_till, 400);
        EXPECT_EQ(c.flags, 0x40e00000u);
        ASSERT_EQ(c.addrs.size(), 1u);
        EXPECT_EQ(c.addrs[0].type, 2);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(c.ticket.data()), c.ticket.size()), "TICKET-BYTES");
        // The last complete record has to end exactly at the end of the buffer, so no field was
        // skipped or left over.
        EXPECT_EQ(img.complete_end, b.v.size());
    }
}

TEST(CcacheCodec, RoundTripOfEveryField) {
    Header h;
    h.has_offset = true;
    h.offset_sec = -5;
    h.offset_usec = 123456;
    Princ p{1, "EXAMPLE.TEST", {"alice"}};
    Cred c;
    c.client = p;
    c.server = Princ{3, "EXAMPLE.TEST", {"host", "h.example.test"}};
    c.enctype = 17;
    c.key = WipedBytes(reinterpret_cast<const uint8_t *>("0123456789abcdef"), 16);
    c.authtime = 1;
    c.starttime = 2;
    c.endtime = 0x7fffffff;
    c.renew_till = -1;
    c.is_skey = 1;
    c.flags = 0x50a10000;
    c.addrs.push_back(Typed{24, WipedBytes(std::vector<uint8_t>(16, 0xfe))});
    c.addrs.push_back(Typed{2, WipedBytes(std::vector<uint8_t>{10, 0, 0, 1})});
    c.authdata.push_back(Typed{128, WipedBytes(std::vector<uint8_t>{1, 2, 3})});
    c.ticket = WipedBytes(std::vector<uint8_t>(300, 0x61));
    c.second_ticket = WipedBytes(std::vector<uint8_t>(7, 0x62));
    WipedBytes file;
    encode_header(h, p, file);
    encode_cred(c, file);
    encode_cred(c, file);

    Image img;
    ASSERT_EQ(decode(file.span(), img), Status::ok);
    EXPECT_TRUE(img.header.has_offset);
    EXPECT_EQ(img.header.offset_sec, -5);
    EXPECT_EQ(img.header.offset_usec, 123456);
    ASSERT_EQ(img.creds.size(), 2u);
    const Cred &d = img.creds[1];
    EXPECT_EQ(d.server, c.server);
    EXPECT_EQ(d.server.type, 3);
    EXPECT_EQ(d.key, c.key);
    EXPECT_EQ(d.starttime, 2);
    EXPECT_EQ(d.endtime, 0x7fffffff);
    EXPECT_EQ(d.renew_till, -1);
    EXPECT_EQ(d.is_skey, 1);
    EXPECT_EQ(d.flags, c.flags);
    EXPECT_EQ(d.addrs, c.addrs);
    EXPECT_EQ(d.authdata, c.authdata);
    EXPECT_EQ(d.ticket, c.ticket);
    EXPECT_EQ(d.second_ticket, c.second_ticket);
}

TEST(CcacheCodec, TornTailEndsTheList) {
    Princ p{1, "R", {"a"}};
    Cred c;
    c.client = p;
    c.server = Princ{1, "R", {"b"}};
    c.ticket = WipedBytes(std::vector<uint8_t>(40, 1));
    WipedBytes file;
    encode_header(Header{}, p, file);
    size_t header_end = file.size();
    encode_cred(c, file);
    size_t one = file.size();
    encode_cred(c, file);
    for (size_t cut = one + 1; cut < file.size(); cut += 7) {
        Image img;
        ASSERT_EQ(decode(std::span<const uint8_t>(file.data(), cut), img), Status::ok);
        EXPECT_EQ(img.creds.size(), 1u);
        EXPECT_EQ(img.complete_end, one);
    }
    Image img;
    ASSERT_EQ(decode(std::span<const uint8_t>(file.data(), header_end + 3), img), Status::ok);
    EXPECT_TRUE(img.creds.empty());
    EXPECT_EQ(img.complete_end, header_end);
}

TEST(CcacheCodec, HeaderCases) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        Status want;
    };
    Bytes principal;
    principal.princ(4, 1, "R", {"a"});
    // Appends a good principal to the given head, so that the outcome of these rows depends on the
    // header alone.
    auto with = [&](std::vector<uint8_t> head) {
        head.insert(head.end(), principal.v.begin(), principal.v.end());
        return head;
    };
    // The skipped tag is 9 with 2 bytes of data, and with its 4 bytes of tag and length it fills
    // the header length of 6. In the next row the header has room for only 4 bytes, but the tag
    // claims 8 more. In the last one a count of 0xffffffff in a 16-byte file has to end as a
    // format error.
    std::vector<Case> cases = {
        {"empty file", {}, Status::empty},
        {"one byte", {5}, Status::format},
        {"version 5.5", with({5, 5, 0, 0}), Status::bad_version},
        {"version 4.4", with({4, 4, 0, 0}), Status::bad_version},
        {"unknown tag skipped", with({5, 4, 0, 6, 0, 9, 0, 2, 0xaa, 0xbb}), Status::ok},
        {"tag longer than header", with({5, 4, 0, 4, 0, 1, 0, 8}), Status::format},
        {"header longer than file", {5, 4, 0, 200}, Status::format},
        {"no principal", {5, 4, 0, 0}, Status::format},
        {"principal cut", {5, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 9, 'R'}, Status::format},
        {"huge component count", {5, 4, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}, Status::format},
    };
    for (const auto &c : cases) {
        Image img;
        EXPECT_EQ(decode(c.bytes, img), c.want) << c.what;
    }
}
