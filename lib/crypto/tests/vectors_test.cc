// Published test vectors: RFC 3961 (n-fold, 3DES key derivation, CRC-32), RFC 3962 (AES
// string-to-key and CBC-CTS with its next-IV values), RFC 8009, RFC 6803 and RFC 6113 (CF2).
#include <gtest/gtest.h>

#include <cstring>

#include "cksum.h"
#include "etypes.h"
#include "helpers.h"

using riv5c::BV;
using riv5c::Bytes;
using riv5c::St;

namespace {

// Copies a library buffer into the vector type that hex() accepts.
std::vector<unsigned char> vec(const Bytes &b) { return std::vector<unsigned char>(b.begin(), b.end()); }
// Passes on the string's own pointer and length, so embedded zero bytes count. Callers pass either
// a named string or a temporary, and use the result within the same full expression, while a
// temporary still exists.
BV sbv(const std::string &s) { return BV(reinterpret_cast<const uint8_t *>(s.data()), s.size()); }

struct NfoldCase {
    const char *in;
    // Output size in bits. The test passes bits / 8 to nfold, so it must be a multiple of 8: 168
    // gives 21 bytes, or 42 hex digits in out.
    size_t bits;
    const char *out;
};

TEST(Nfold, Rfc3961AppendixA1) {
    // The sizes cover folding down, an exact fit and stretching. With "kerberos" at 64 bits, input
    // and output are the same length, so the bytes come back unchanged. At 128 bits the first 8
    // bytes are again the input and the next 8 are the input rotated right by 13 bits.
    const NfoldCase cases[] = {
        {"012345", 64, "be072631276b1955"},
        {"password", 56, "78a07b6caf85fa"},
        {"Rough Consensus, and Running Code", 64, "bb6ed30870b7f0e0"},
        {"password", 168, "59429585e66c284b061919421d2cd1ba90a53a4477"},
        {"Q", 168, "518a54a215a8452a518a54a215a8452a518a54a215"},
        {"ba", 168, "fb25d531ae8974499f52fd92ea9857c4ba24cf297e"},
        {"kerberos", 64, "6b65726265726f73"},
        {"kerberos", 128, "6b65726265726f737b9b5b2b93132b93"},
        {"kerberos", 168, "8372c236344e5f1550cd0747e15d62ca7a5a3bcea4"},
        {"kerberos", 256, "6b65726265726f737b9b5b2b93132b935c9bdcdad95c9899c4cae4dee6d6cae4"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hex(vec(riv5c::nfold(sbv(c.in), c.bits / 8))), c.out) << c.in << " " << c.bits;
}

// All four fields are hex. dr is the 21-byte derived random string and dk the 24-byte key built
// from it, so a mismatch shows which of the two stages went wrong.
struct DerCase {
    const char *key, *usage, *dr, *dk;
};

TEST(Des3Derivation, Rfc3961AppendixA3) {
    const DerCase cases[] = {
        {"dce06b1f64c857a11c3db57c51899b2cc1791008ce973b92", "0000000155",
         "935079d14490a75c3093c4a6e8c3b049c71e6ee705", "925179d04591a79b5d3192c4a7e9c289b049c71f6ee604cd"},
        {"5e13d31c70ef765746578531cb51c15bf11ca82c97cee9f2", "00000001aa",
         "9f58e5a047d894101c469845d67ae3c5249ed812f2", "9e58e5a146d9942a101c469845d67a20e3c4259ed913f207"},
        {"98e6fd8a04a4b6859b75a176540b9752bad3ecd610a252bc", "0000000155",
         "12fff90c773f956d13fc2ca0d0840349dbd39908eb", "13fef80d763e94ec6d13fd2ca1d085070249dad39808eabf"},
        {"d3f8298ccb166438dcb9b93ee5a7629286a491f838f802fb", "6b65726265726f73",
         "2270db565d2a3d64cfbfdc5305d4f778a6de42d9da", "2370da575d2a3da864cebfdc5204d56df779a7df43d9da43"},
    };
    for (const auto &c : cases) {
        auto key = unhex(c.key), usage = unhex(c.usage);
        Bytes dr;
        // 21 bytes are the 168 key bits of triple DES without parity. The assertion ends the test
        // on failure, because the next step reads dr and needs it filled.
        ASSERT_EQ(riv5c::derive_random(riv5c::Blk::des3, BV(key), BV(usage), 21, dr), St::ok);
        EXPECT_EQ(hex(vec(dr)), c.dr);
        uint8_t dk[24];
        // Each 7-byte group becomes 8 bytes: the low bits of the seven are gathered into an eighth
        // byte, then each low bit is replaced by odd parity. In the first case 93 becomes 92 and
        // 50 becomes 51, while the low bits 1,0,1,1,0,0,1 fill bits 1 to 7 of the eighth byte,
        // giving 9a, and parity makes it 9b.
        riv5c::des3_random_to_key(riv5c::bv(dr), dk);
        EXPECT_EQ(hex(dk, 24), c.dk);
    }
}

TEST(Crc32, Rfc3961AppendixA5) {
    // The expected text lists the checksum's least significant byte first: the value for "foo" is
    // 0x7332bc33, written 33bc3273. The empty message must give four zero bytes.
    const std::pair<const char *, const char *> cases[] = {
        {"foo", "33bc3273"}, {"test0123456789", "d6883eb8"}, {"", "00000000"}};
    for (const auto &[in, out] : cases) {
        uint8_t c[4];
        riv5c::crc32_le(sbv(in), c);
        // hex() returns a std::string, so this compares text even though out is a plain char
        // pointer.
        EXPECT_EQ(hex(c, 4), out) << in;
    }
}

// RFC 3962 Appendix B: AES-128 CBC-CTS under the key "chicken teriyaki" with a zero IV.
TEST(Cts, Rfc3962AppendixB) {
    // Exactly 64 characters, four AES blocks; each case encrypts a prefix of it. The lengths cover
    // partial last blocks (17, 31, 47) as well as whole ones (32, 48, 64), since the last two
    // blocks are swapped in both situations.
    const std::string input = "I would like the General Gau's Chicken, please, and wonton soup.";
    struct Case {
        size_t len;
        // next_iv is the last full CBC block, which the swap places just before the final,
        // possibly short, piece of out. For 47 bytes there are three blocks, so it is output bytes
        // 16 to 31; for 64 bytes it is bytes 32 to 47.
        const char *out, *next_iv;
    } cases[] = {
        {17, "c6353568f2bf8cb4d8a580362da7ff7f97", "c6353568f2bf8cb4d8a580362da7ff7f"},
        {31, "fc00783e0efdb2c1d445d4c8eff7ed2297687268d6ecccc0c07b25e25ecfe5",
         "fc00783e0efdb2c1d445d4c8eff7ed22"},
        {32, "39312523a78662d5be7fcbcc98ebf5a897687268d6ecccc0c07b25e25ecfe584",
         "39312523a78662d5be7fcbcc98ebf5a8"},
        {47,
         "97687268d6ecccc0c07b25e25ecfe584b3fffd940c16a18c1b5549d2f838029e39312523a78662d5be7fcbcc98ebf5",
         "b3fffd940c16a18c1b5549d2f838029e"},
        {48,
         "97687268d6ecccc0c07b25e25ecfe5849dad8bbb96c4cdc03bc103e1a194bbd839312523a78662d5be7fcbcc98ebf5a8",
         "9dad8bbb96c4cdc03bc103e1a194bbd8"},
        {64,
         "97687268d6ecccc0c07b25e25ecfe58439312523a78662d5be7fcbcc98ebf5a84807efe836ee89a526730dbc2f7bc840"
         "9dad8bbb96c4cdc03bc103e1a194bbd8",
         "4807efe836ee89a526730dbc2f7bc840"},
    };
    // These 16 characters are used directly as the AES-128 key, with no string-to-key step.
    const std::string key = "chicken teriyaki";
    for (const auto &c : cases) {
        // cts_encrypt overwrites iv with the chaining value for the next message, so it has to be
        // reset for each case.
        uint8_t iv[16] = {0};
        // Ciphertext stealing adds no padding, so both buffers are exactly as long as the input.
        std::vector<unsigned char> out(c.len), back(c.len);
        ASSERT_EQ(riv5c::cts_encrypt(riv5c::Blk::aes128, sbv(key), iv, sbv(input.substr(0, c.len)), out.data()),
                  St::ok);
        EXPECT_EQ(hex(out), c.out) << c.len;
        EXPECT_EQ(hex(iv, 16), c.next_iv) << c.len;
        // Decryption needs its own zero IV, because iv now holds the chaining value left by
        // encryption.
        uint8_t iv2[16] = {0};
        ASSERT_EQ(riv5c::cts_decrypt(riv5c::Blk::aes128, sbv(key), iv2, BV(out), back.data()), St::ok);
        EXPECT_EQ(std::string(back.begin(), back.end()), input.substr(0, c.len));
        // Both directions must leave the same chaining value, or a sender and a receiver that
        // carry it forward would lose step after the first message.
        EXPECT_EQ(hex(iv2, 16), c.next_iv) << c.len;
    }
}

struct S2kCase {
    riv5_enctype et;
    // Held as std::string so that as_data can borrow from named objects that outlive the library
    // call; its overload for temporaries is deleted.
    std::string password, salt;
    uint32_t iter;
    const char *key;
};

// RFC 3962 Appendix B string-to-key cases (those whose salts name no organisation).
TEST(StringToKey, Rfc3962AppendixB) {
    // These lengths sit on either side of the 64-byte block of HMAC-SHA-1: a 64-byte password is
    // used as the HMAC key as it is, while a 65-byte one is hashed first. The two lengths
    // therefore take different paths.
    const std::string x64(64, 'X'), x65(65, 'X');
    const S2kCase cases[] = {
        {17, x64, "pass phrase equals block size", 1200, "59d1bb789a828b1aa54ef9c2883f69ed"},
        {18, x64, "pass phrase equals block size", 1200,
         "89adee3608db8bc71f1bfbfe459486b05618b70cbae22092534e56c553ba4b34"},
        {17, x65, "pass phrase exceeds block size", 1200, "cb8005dc5f90179a7f02104c0018751d"},
        {18, x65, "pass phrase exceeds block size", 1200,
         "d78c5c9cb872a8c9dad4697f0bb5b2d21496c82beb2caeda2112fceea057401b"},
        {17, "\xf0\x9d\x84\x9e", "EXAMPLE.COMpianist", 50, "f149c1f2e154a73452d43e7fe62a56e5"},
        {18, "\xf0\x9d\x84\x9e", "EXAMPLE.COMpianist", 50,
         "4b6d9839f84406df1f09cc166db4b83c571848b784a3d6bdc346589a3e393f9e"},
    };
    for (const auto &c : cases) {
        riv5_data pw = as_data(c.password), salt = as_data(c.salt);
        // The iteration count travels as four bytes, most significant first: 1200 is 0x04b0 and
        // becomes 00 00 04 b0, and 50 becomes 00 00 00 32.
        unsigned char p[4] = {uint8_t(c.iter >> 24), uint8_t(c.iter >> 16), uint8_t(c.iter >> 8), uint8_t(c.iter)};
        riv5_data params{};
        // params only borrows p, which stays in scope for the call; the length is fixed at the
        // four bytes of the count.
        params.length = 4;
        params.data = reinterpret_cast<char *>(p);
        riv5_keyblock kb{};
        ASSERT_EQ(riv5_c_string_to_key_with_params(nullptr, c.et, &pw, &salt, &params, &kb), 0);
        EXPECT_EQ(hex(kb.contents, kb.length), c.key) << c.et << " " << c.salt;
        // The call filled kb.contents with memory this test must release. kb itself is on the
        // stack, so only its contents are freed.
        riv5_free_keyblock_contents(nullptr, &kb);
    }
}

struct KeyCase {
    riv5_enctype et;
    const char *base;
    int32_t usage;
    // The checksum, encryption and integrity keys for one usage. Their lengths can differ: for
    // enctype 20, ke is 32 bytes but kc and ki are 24.
    const char *kc, *ke, *ki;
};

TEST(KeyDerivation, Rfc8009AndRfc6803) {
    const KeyCase cases[] = {
        {19, "3705d96080c17728a0e800eab6e0d23c", 2, "b31a018a48f54776f403e9a396325dc3",
         "9b197dd1e8c5609d6e67c3e37c62c72e", "9fda0e56ab2d85e1569a688696c26a6c"},
        {20, "6d404d37faf79f9df0d33568d320669800eb4836472ea8a026d16b7182460c52", 2,
         "ef5718be86cc84963d8bbb5031e9f5c4ba41f28faf69e73d",
         "56ab22bee63d82d7bc5227f6773f8ea7a5eb1c825160c38312980c442e5c7e49",
         "69b16514e3cd8e56b82010d5c73012b622c4d00ffc23ed1f"},
        {25, "57d0297298ffd9d35de5a47fb4bde24b", 2, "d155775a209d05f02b38d42a389e5a56",
         "64df83f85a532f17577d8c37035796ab", "3e4fbdf30fb8259c425cb6c96f1f4635"},
    };
    for (const auto &c : cases) {
        const riv5c::EncInfo *et = riv5c::impl_enctype(c.et);
        // The loop dereferences et next, so a null result must end the test here.
        ASSERT_NE(et, nullptr);
        auto base = unhex(c.base);
        Bytes kc, ke, ki;
        // The last constant selects which key is derived: 0x99 for kc, 0xAA for ke and 0x55 for
        // ki. It follows the four-byte big-endian usage, so usage 2 gives the label 00 00 00 02 99
        // here. Mixing up the constants would still produce plausible keys, which is why all three
        // are compared.
        ASSERT_EQ(et->prof->derive_usage(*et, BV(base), c.usage, 0x99, kc), St::ok);
        ASSERT_EQ(et->prof->derive_usage(*et, BV(base), c.usage, 0xAA, ke), St::ok);
        ASSERT_EQ(et->prof->derive_usage(*et, BV(base), c.usage, 0x55, ki), St::ok);
        EXPECT_EQ(hex(vec(kc)), c.kc) << c.et;
        EXPECT_EQ(hex(vec(ke)), c.ke) << c.et;
        EXPECT_EQ(hex(vec(ki)), c.ki) << c.et;
    }
}

struct EncCase {
    riv5_enctype et;
    const char *key;
    int32_t usage;
    // conf is the 16-byte confounder placed before the plaintext. ct covers the encrypted
    // confounder and plaintext followed by the integrity tag: for enctype 19, a 6-byte plaintext
    // gives 16 + 6 + 16 = 38 bytes.
    const char *plain, *conf, *ct;
};

TEST(Encryption, Rfc8009AndRfc6803GivenConfounders) {
    const EncCase cases[] = {
        // RFC 8009 Appendix A (usage 2).
        {19, "3705d96080c17728a0e800eab6e0d23c", 2, "", "7e5895eaf2672435bad817f545a37148",
         "ef85fb890bb8472f4dab20394dca781dad877eda39d50c870c0d5a0a8e48c718"},
        {19, "3705d96080c17728a0e800eab6e0d23c", 2, "000102030405", "7bca285e2fd4130fb55b1a5c83bc5b24",
         "84d7f30754ed987bab0bf3506beb09cfb55402cef7e6877ce99e247e52d16ed4421dfdf8976c"},
        {19, "3705d96080c17728a0e800eab6e0d23c", 2, "000102030405060708090a0b0c0d0e0f",
         "56ab21713ff62c0a1457200f6fa9948f",
         "3517d640f50ddc8ad3628722b3569d2ae07493fa8263254080ea65c1008e8fc295fb4852e7d83e1e7c48c37eebe6b0d3"},
        {19, "3705d96080c17728a0e800eab6e0d23c", 2, "000102030405060708090a0b0c0d0e0f1011121314",
         "a7a4e29a4728ce10664fb64e49ad3fac",
         "720f73b18d9859cd6ccb4346115cd336c70f58edc0c4437c5573544c31c813bce1e6d072c186b39a413c2f92ca9b8334a287ffcbfc"},
        {20, "6d404d37faf79f9df0d33568d320669800eb4836472ea8a026d16b7182460c52", 2, "",
         "f764e9fa15c276478b2c7d0c4e5f58e4",
         "41f53fa5bfe7026d91faf9be959195a058707273a96a40f0a01960621ac612748b9bbfbe7eb4ce3c"},
        {20, "6d404d37faf79f9df0d33568d320669800eb4836472ea8a026d16b7182460c52", 2, "000102030405",
         "b80d3251c1f6471494256ffe712d0b9a",
         "4ed7b37c2bcac8f74f23c1cf07e62bc7b75fb3f637b9f559c7f664f69eab7b6092237526ea0d1f61cb20d69d10f2"},
        {20, "6d404d37faf79f9df0d33568d320669800eb4836472ea8a026d16b7182460c52", 2,
         "000102030405060708090a0b0c0d0e0f", "53bf8a0d105265d4e276428624ce5e63",
         "bc47ffec7998eb91e8115cf8d19dac4bbbe2e163e87dd37f49beca92027764f68cf51f14d798c2273f35df574d1f932e40c4"
         "ff255b36a266"},
        {20, "6d404d37faf79f9df0d33568d320669800eb4836472ea8a026d16b7182460c52", 2,
         "000102030405060708090a0b0c0d0e0f1011121314", "763e65367e864f02f55153c7e3b58af1",
         "40013e2df58e8751957d2878bcd2d6fe101ccfd556cb1eae79db3c3ee86429f2b2a602ac86fef6ecb647d6295fae077a1feb"
         "517508d2c16b4192e01f62"},
        // RFC 6803 section 10.
        {25, "1dc46a8d763f4f93742bcba3387576c3", 0, "", "b69822a19a6b09c0ebc8557d1f1b6c0a",
         "c466f1871069921edb7c6fde244a52db0ba10edc197bdb8006658ca3ccce6eb8"},
        {25, "5027bc231d0f3a9d23333f1ca6fdbe7c", 1, "31", "6f2fc3c2a166fd8898967a83de9596d9",
         "842d21fd950311c0dd464a3f4be8d6da88a56d559c9b47d3f9a85067af661559b8"},
        {25, "a1bb61e805f9ba6dde8fdbddc05cdea0", 2, "392062797465737373", "a5b4a71e077aeef93c8763c18fdb1f10",
         "619ff072e36286ff0a28deb3a352ec0d0edf5c5160d663c901758ccf9d1ed33d71db8f23aabf8348a0"},
        {25, "2ca27a5faf5532244506434e1cef6676", 3, "31332062797465732062797465", "19fee40d810c524b5b22f01874c693da",
         "b8eca3167ae6315512e59f98a7c500205e5f63ff3bb389af1c41a21d640d8615c9ed3fbeb05ab6acb67689b5ea"},
        {25, "7824f8c16f83ff354c6bf7515b973f43", 4, "33302062797465732062797465732062797465732062797465732062797"
                                                    "4",
         "ca7a7ab4be192dabd603506db19c39e2",
         "a26a3905a4ffd5816b7b1e27380d08090c8ec1f304496e1abdcd2bdcd1dffc660989e117a713ddbb57a4146c1587cba4356665"
         "591d2240282f5842b105a5"},
        {26, "b61c86cc4e5d2757545ad423399fb7031ecab913cbb900bd7a3c6dd8bf92015b", 0, "",
         "3cbbd2b45917941067f96599bb98926c", "03886d03310b47a6d8f06d7b94d1dd837ecce315ef652aff620859d94a259266"},
        {26, "1b97fe0a190e2021eb30753e1b6e1e77b0754b1d684610355864104963463833", 1, "31",
         "def487fcebe6de6346d4da4521bba2d2",
         "2c9c1570133c99bf6a34bc1b0212002fd194338749db4135497a347cfcd9d18a12"},
        {26, "32164c5b434d1d1538e4cfd9be8040fe8c4ac7acc4b93d3314d2133668147a05", 2, "392062797465737373",
         "ad4ff904d34e555384b14100fc465f88",
         "9c6de75f812de7ed0d28b2963557a115640998275b0af5152709913ff52a2a9c8e63b872f92e64c839"},
        {26, "b038b132cd8e06612267fab7170066d88aeccba0b744bfc60dc89bca182d0715", 3, "31332062797465732062797465",
         "cf9bca6df1144e0c0af9b8f34c90d514",
         "eeec85a9813cdc536772ab9b42defc5706f726e975dde05a87eb5406ea324ca185c9986b42aabe794b84821bee"},
        {26, "ccfcd349bf4c6677e86e4b02b8eab924a546ac731cf9bf6989b996e7d6bfbba7", 4,
         "333020627974657320627974657320627974657320627974657320627974", "644def38da35007275878d216855e228",
         "0e44680985855f2d1f1812529ca83bfd8e349de6fd9ada0baaa048d68e265febf34ad1255a344999ad37146887a6c684573"
         "1ac7f46376a0504cd06571474"},
    };
    for (const auto &c : cases) {
        // Must stay in scope for both the encrypt and the decrypt call, since key.kb points into
        // it.
        TestKey key(c.et, c.key);
        auto plain = unhex(c.plain), conf = unhex(c.conf), want = unhex(c.ct);
        riv5_data p = as_data(plain), cf = as_data(conf);
        // Eight bytes more than needed, so the length reported by the call is tested too: an
        // expected 32-byte result starts with a 40-byte capacity and must come back as 32.
        std::vector<unsigned char> buf(want.size() + 8);
        riv5_enc_data enc{};
        enc.ciphertext.length = unsigned(buf.size());
        enc.ciphertext.data = reinterpret_cast<char *>(buf.data());
        // Normal encryption picks a random confounder, which would change the ciphertext on each
        // run. Supplying the published one makes the output comparable.
        ASSERT_EQ(riv5int_c_encrypt_with_confounder(nullptr, &key.kb, c.usage, nullptr, &cf, &p, &enc), 0);
        EXPECT_EQ(hex(reinterpret_cast<unsigned char *>(enc.ciphertext.data), enc.ciphertext.length),
                  hex(want))
            << c.et << " " << c.plain;
        // And back.
        std::vector<unsigned char> back(want.size());
        riv5_data out = as_data(back);
        riv5_enc_data in{};
        // This structure is built from raw bytes rather than taken from enc, so its enctype has to
        // be filled in by hand.
        in.enctype = c.et;
        // Decrypts the published ciphertext instead of the one just produced, so matching mistakes
        // in both directions cannot cancel out.
        in.ciphertext = as_data(want);
        ASSERT_EQ(riv5_c_decrypt(nullptr, &key.kb, c.usage, nullptr, &in, &out), 0);
        EXPECT_EQ(hex(reinterpret_cast<unsigned char *>(out.data), out.length), c.plain);
    }
}

struct CksumCase {
    // Checksum types and enctypes are numbered separately: type 17 is paired with enctype 25 here,
    // and type 18 with 26, although 19 and 20 happen to match.
    riv5_cksumtype type;
    riv5_enctype et;
    const char *key;
    int32_t usage;
    std::string data;
    const char *cksum;
};

TEST(Checksums, Rfc8009AndRfc6803) {
    // The explicit length 21 is required: the literal starts with a zero byte, so the constructor
    // taking only a pointer would stop there and give an empty string.
    const std::string bytes21 = std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                                            "\x10\x11\x12\x13\x14",
                                            21);
    const CksumCase cases[] = {
        {19, 19, "3705d96080c17728a0e800eab6e0d23c", 2, bytes21, "d78367186643d67b411cba9139fc1dee"},
        {20, 20, "6d404d37faf79f9df0d33568d320669800eb4836472ea8a026d16b7182460c52", 2, bytes21,
         "45ee791567eefca37f4ac1e0222de80d43c3bfa06699672a"},
        {17, 25, "1dc46a8d763f4f93742bcba3387576c3", 7, "abcdefghijk", "1178e6c5c47a8c1ae0c4b9c7d4eb7b6b"},
        {17, 25, "5027bc231d0f3a9d23333f1ca6fdbe7c", 8, "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
         "d1b34f7004a731f23a0c00bf6c3f753a"},
        {18, 26, "b61c86cc4e5d2757545ad423399fb7031ecab913cbb900bd7a3c6dd8bf92015b", 9, "123456789",
         "87a12cfd2b96214810f01c826e7744b1"},
        {18, 26, "32164c5b434d1d1538e4cfd9be8040fe8c4ac7acc4b93d3314d2133668147a05", 10,
         "!@#$%^&*()!@#$%^&*()!@#$%^&*()", "3fa0b42355e52b189187294aa252ab64"},
    };
    for (const auto &c : cases) {
        TestKey key(c.et, c.key);
        riv5_data d = as_data(c.data);
        riv5_checksum ck{};
        ASSERT_EQ(riv5_c_make_checksum(nullptr, c.type, &key.kb, c.usage, &d, &ck), 0);
        EXPECT_EQ(hex(ck.contents, ck.length), c.cksum) << c.type;
        // Starts false so that the verify call has to set it. A return code of 0 only says that
        // the comparison was carried out; the verdict is in valid.
        riv5_boolean valid = FALSE;
        ASSERT_EQ(riv5_c_verify_checksum(nullptr, &key.kb, c.usage, &d, &ck, &valid), 0);
        EXPECT_TRUE(valid);
        // ck.contents was allocated by the make call and is still needed by verify, so it is
        // released last.
        riv5_free_checksum_contents(nullptr, &ck);
    }
}

TEST(Prf, Rfc8009) {
    // Pointers, because TestKey cannot be copied into the array. The loop owns each key and
    // deletes it at the end of its pass.
    const std::pair<TestKey *, const char *> cases[] = {
        {new TestKey(19, "3705d96080c17728a0e800eab6e0d23c"),
         "9d188616f63852fe86915bb840b4a886ff3e6bb0f819b49b893393d393854295"},
        {new TestKey(20, "6d404d37faf79f9df0d33568d320669800eb4836472ea8a026d16b7182460c52"),
         "9801f69a368c2bf675e59521e177d9a07f67efe1cfde8d3c8d6f6a0256e3b17db3c1b62ad1b8553360d17367eb1514d2"},
    };
    for (const auto &[key, want] : cases) {
        // A named string is needed, since as_data rejects temporaries.
        const std::string test = "test";
        riv5_data in = as_data(test);
        size_t len = 0;
        ASSERT_EQ(riv5_c_prf_length(nullptr, key->kb.enctype, &len), 0);
        // The output size comes from the library: 32 bytes for enctype 19 and 48 for enctype 20.
        // The whole vector is compared below, so a wrong length fails as well.
        std::vector<unsigned char> out(len);
        riv5_data o = as_data(out);
        ASSERT_EQ(riv5_c_prf(nullptr, &key->kb, &in, &o), 0);
        EXPECT_EQ(hex(out), want);
        delete key;
    }
}

// RFC 6113 Appendix A: CF2 of the string-to-keys of ("key1", "key1") and ("key2", "key2") with
// the peppers "a" and "b".
TEST(Cf2, Rfc6113AppendixA) {
    struct Case {
        riv5_enctype et;
        const char *out;
    } cases[] = {
        {17, "97df97e4b798b29eb31ed7280287a92a"},
        {18, "4d6ca4e629785c1f01baf55e2e548566b9617ae3a96868c337cb93b5e72b1c7b"},
        {16, "e58f9eb643862c13ad38e529313462a7f73e62834fe54a01"},
        {23, "24d7f6b6bae4e5c00d2082c5ebab3672"},
    };
    for (const auto &c : cases) {
        if (!riv5_c_valid_enctype(c.et))
            continue; // 23 without the legacy provider
        const std::string s1 = "key1", s2 = "key2";
        riv5_data k1s = as_data(s1), k2s = as_data(s2);
        riv5_keyblock k1{}, k2{};
        // The same text serves as password and salt, and the default parameters of the enctype
        // apply.
        ASSERT_EQ(riv5_c_string_to_key(nullptr, c.et, &k1s, &k1s, &k1), 0);
        ASSERT_EQ(riv5_c_string_to_key(nullptr, c.et, &k2s, &k2s, &k2), 0);
        riv5_keyblock *out = nullptr;
        // The two keys are expanded with their own peppers and the results are XORed. Swapping
        // both key and pepper pairs would give the same result; swapping only the peppers would
        // not.
        ASSERT_EQ(riv5_c_fx_cf2_simple(nullptr, &k1, "a", &k2, "b", &out), 0);
        EXPECT_EQ(hex(out->contents, out->length), c.out) << c.et;
        EXPECT_EQ(out->enctype, c.et);
        // out was allocated as a whole structure, so this frees the keyblock and its contents,
        // while k1 and k2 live on the stack and only their contents are released.
        riv5_free_keyblock(nullptr, out);
        riv5_free_keyblock_contents(nullptr, &k1);
        riv5_free_keyblock_contents(nullptr, &k2);
    }
}

} // namespace
