// Program 2112 records and the administration record: golden bytes and round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "riv5/kadm5_rpc.h"
#include "riv5int/rpc.h"
#include "riv5int/xdr.h"
#include "xdr_bytes.h"

namespace {

using xdrtest::be32;
using xdrtest::be64;
using xdrtest::decode;
using xdrtest::encode;
using xdrtest::op;

// Adapts the typed routine F to the generic procedure rpc_xdr_free takes and runs it in free mode.
// That releases what *v points to but not *v itself, so it works on records that live on the
// stack.
template <auto F, typename T>
void release(T *v) {
    rpc_xdr_free(riv5int::xdr_proc<F>, v);
}

// A principal built by hand (not through the protocol library), two components.
struct Princ {
    char realm[8] = "EX.ORG";
    char c0[8] = "host";
    char c1[16] = "a.example";
    riv5_data comps[2];
    riv5_principal_data p{};
    Princ() {
        // Lengths leave out the terminating NUL, so "host" counts 4 and "a.example" 9. The
        // pointers lead into this object's own arrays: a copy of a Princ would still point at the
        // first one's buffers, and none of this memory may go through release, which frees heap
        // blocks.
        comps[0] = {0, 4, c0};
        comps[1] = {0, 9, c1};
        p.realm = {0, 6, realm};
        p.data = comps;
        p.length = 2;
        p.type = 3;
    }
};

// The wire form of Princ: name type, realm, component count, components. With padding it takes 4 +
// 12 + 4 + 8 + 16 = 44 bytes. Other tests join it to their own words, so a change to Princ has to
// be made here too.
const std::string kPrincWire = be32(3) + op("EX.ORG") + be32(2) + op("host") + op("a.example");

TEST(AdminXdr, GenericRetGoldenBytes) {
    generic_ret r{KADM5_API_VERSION_4, KADM5_UNK_PRINC};
    // A generic result has no body, so the version word and the code word are the whole record.
    EXPECT_EQ(encode(xdr_generic_ret, &r), be32(0x12345704) + be32(43787532));
    generic_ret back;
    // Decoding hands over whatever version word arrives and does not compare it. The code is read
    // as a signed 32-bit word, so 0xffffffff has to come back as -1 however wide the member is.
    ASSERT_TRUE(decode(xdr_generic_ret, be32(0x12345702) + be32(0xffffffff), &back));
    EXPECT_EQ(back.code, -1);
}

TEST(AdminXdr, GprincArgGoldenBytes) {
    Princ pr;
    gprinc_arg a{KADM5_API_VERSION_2, &pr.p, KADM5_PRINCIPAL_NORMAL_MASK | KADM5_KEY_DATA};
    std::string w = encode(xdr_gprinc_arg, &a);
    // The mask travels as eight bytes, so its upper word is zero here and 0x43ffff fills the lower
    // one.
    EXPECT_EQ(w, be32(0x12345702) + kPrincWire + be64(0x43ffff));
    gprinc_arg back;
    ASSERT_TRUE(decode(xdr_gprinc_arg, w, &back));
    ASSERT_NE(back.princ, nullptr);
    EXPECT_EQ(back.princ->type, 3);
    ASSERT_EQ(back.princ->length, 2);
    // The string is built from the counted length, so the check covers the length as well as the
    // bytes.
    EXPECT_EQ(std::string(back.princ->data[1].data, back.princ->data[1].length), "a.example");
    EXPECT_EQ(back.mask, 0x43ffff);
    release<xdr_gprinc_arg>(&back);
    // Release has to null the pointer in the record, so that releasing the same record again finds
    // nothing to free.
    EXPECT_EQ(back.princ, nullptr);
}

TEST(AdminXdr, PrincipalBounds) {
    riv5_principal p = nullptr;
    std::string many = be32(1) + op("R") + be32(33);
    // 33 components is one over kMaxComponents. The components themselves are complete and well
    // formed.
    for (int i = 0; i < 33; i++) many += op("c");
    EXPECT_FALSE(decode(xdr_riv5_principal, many, &p));
    // A failed decode can leave the principal and its realm allocated. They have to be released
    // before p is used again, because decode starts by zeroing *v and would lose the pointer.
    release<xdr_riv5_principal>(&p);
    // 1024 bytes is one over kMaxName, so the realm is refused before the component count is
    // reached.
    std::string longrealm = be32(1) + op(std::string(1024, 'R')) + be32(0);
    EXPECT_FALSE(decode(xdr_riv5_principal, longrealm, &p));
    release<xdr_riv5_principal>(&p);
    // A principal with a realm and no components is valid, and must not be confused with an absent
    // one.
    std::string none = be32(1) + op("R") + be32(0);
    ASSERT_TRUE(decode(xdr_riv5_principal, none, &p));
    EXPECT_EQ(p->length, 0);
    release<xdr_riv5_principal>(&p);
}

TEST(AdminXdr, PrincipalEntryRoundTripWithEdgeValues) {
    Princ pr;
    unsigned char kc[4] = {1, 2, 3, 4};
    unsigned char salt[2] = {'s', 'a'};
    riv5_key_data keys[2] = {};
    keys[0].key_data_ver = 2;
    // 65535 is the highest kvno a 16-bit member holds, and the highest the decoder takes.
    keys[0].key_data_kvno = 65535;
    keys[0].key_data_type[0] = 18;
    keys[0].key_data_type[1] = 4;
    keys[0].key_data_length[0] = 4;
    keys[0].key_data_contents[0] = kc;
    keys[0].key_data_length[1] = 2;
    keys[0].key_data_contents[1] = salt;
    // Version 1 means one type and contents pair on the wire, so the second slot of this key is
    // not sent. The version 2 key above sends both its key and its salt.
    keys[1].key_data_ver = 1;
    keys[1].key_data_kvno = 1;
    keys[1].key_data_type[0] = 17;
    unsigned char t2c[3] = {9, 8, 7};
    riv5_tl_data tl2{nullptr, 300, 3, t2c};
    // 0x8001 is negative in a 16-bit signed member. The encoder must send it as 0x00008001 and not
    // sign-extend it to 0xffff8001, and the decoder must turn it back into the same negative
    // value.
    riv5_tl_data tl1{&tl2, static_cast<riv5_int16>(0x8001), 0, nullptr};
    char pol[] = "default";
    kadm5_principal_ent_rec e{};
    e.principal = &pr.p;
    e.princ_expire_time = -5;
    e.pw_expiration = 0x7fffffff;
    e.max_life = 86400;
    // The top bit is set to show that flags cross as a plain bit pattern, although the member is a
    // signed type.
    e.attributes = static_cast<riv5_flags>(0x80000040u);
    e.kvno = 7;
    e.policy = pol;
    e.aux_attributes = 0x800;
    e.fail_auth_count = 3;
    e.n_tl_data = 2;
    e.tl_data = &tl1;
    e.n_key_data = 2;
    e.key_data = keys;
    std::string w = encode(xdr_kadm5_principal_ent_rec, &e);
    // Optional parts start with a presence word: 1 before the principal and the policy, and a lone
    // 0 for the missing mod_name just after max_life. The time of -5 appears as 0xfffffffb. The
    // last key has empty contents, which is still a length word of zero.
    std::string expect = be32(1) + kPrincWire + be32(0xfffffffb) + be32(0) + be32(0x7fffffff) +
                         be32(86400) + be32(0) + be32(0) + be32(0x80000040u) + be32(7) + be32(0) +
                         be32(1) + op("default") + be64(0x800) + be32(0) + be32(0) + be32(0) +
                         be32(3) + be32(2) + be32(0x8001) + op("") + be32(300) + op("\x09\x08\x07") +
                         be32(2) + be32(2) + be32(65535) + be32(18) + op("\x01\x02\x03\x04") +
                         be32(4) + op("sa") + be32(1) + be32(1) + be32(17) + op("");
    EXPECT_EQ(w, expect);
    kadm5_principal_ent_rec back;
    ASSERT_TRUE(decode(xdr_kadm5_principal_ent_rec, w, &back));
    EXPECT_EQ(back.princ_expire_time, -5);
    EXPECT_EQ(back.mod_name, nullptr);
    EXPECT_STREQ(back.policy, "default");
    ASSERT_EQ(back.n_tl_data, 2);
    EXPECT_EQ(back.tl_data->tl_data_type, static_cast<riv5_int16>(0x8001));
    EXPECT_EQ(back.tl_data->tl_data_next->tl_data_type, 300);
    ASSERT_EQ(back.n_key_data, 2);
    EXPECT_EQ(back.key_data[0].key_data_kvno, 65535);
    EXPECT_EQ(back.key_data[0].key_data_type[1], 4);
    EXPECT_EQ(back.key_data[1].key_data_ver, 1);
    // Encoding the decoded copy again compares the fields that have no check of their own above.
    EXPECT_EQ(encode(xdr_kadm5_principal_ent_rec, &back), w);
    release<xdr_kadm5_principal_ent_rec>(&back);
    // Freeing must clear the counts along with the pointers, or a later walk would run over arrays
    // that are gone.
    EXPECT_EQ(back.key_data, nullptr);
    EXPECT_EQ(back.tl_data, nullptr);
    EXPECT_EQ(back.n_key_data, 0);

    // Key data version 3 and a kvno above 16 bits are refused.
    riv5_key_data k;
    EXPECT_FALSE(decode(xdr_riv5_key_data, be32(3) + be32(1), &k));
    // Stored in 16 bits, 65536 would turn into kvno 0, so it has to be refused and not cut down.
    // Both failures come before any contents are read, so k holds nothing to release.
    EXPECT_FALSE(decode(xdr_riv5_key_data, be32(1) + be32(65536) + be32(17) + op(""), &k));
}

TEST(AdminXdr, ResultsCarryDataOnlyOnSuccess) {
    gprinc_ret r{};
    r.api_version = KADM5_API_VERSION_4;
    r.code = KADM5_UNK_PRINC;
    // With a code other than zero the entry is left out altogether, not sent as an empty one. The
    // record ends after two words.
    EXPECT_EQ(encode(xdr_gprinc_ret, &r), be32(0x12345704) + be32(43787532));
    char n1[] = "a@R", n2[] = "b@R";
    char *names[2] = {n1, n2};
    gprincs_ret g{KADM5_API_VERSION_4, 0, names, 2};
    std::string w = encode(xdr_gprincs_ret, &g);
    // Names in the array are plain counted strings with no presence word in front of them.
    EXPECT_EQ(w, be32(0x12345704) + be32(0) + be32(2) + op("a@R") + op("b@R"));
    gprincs_ret back;
    ASSERT_TRUE(decode(xdr_gprincs_ret, w, &back));
    EXPECT_STREQ(back.princs[1], "b@R");
    release<xdr_gprincs_ret>(&back);
    getprivs_ret p{KADM5_API_VERSION_4, 0, 0xF};
    EXPECT_EQ(encode(xdr_getprivs_ret, &p), be32(0x12345704) + be32(0) + be64(0xF));
}

TEST(AdminXdr, PolicyEntryAndArguments) {
    char name[] = "strict";
    kadm5_policy_ent_rec pe{};
    pe.policy = name;
    pe.pw_min_length = 8;
    pe.pw_min_classes = 2;
    pe.pw_history_num = 3;
    pe.pw_max_fail = 5;
    pe.pw_lockout_duration = 600;
    // The entry is copied into the argument by value, but its policy pointer still leads to the
    // local name array. This argument is therefore encoded and not released.
    cpol_arg a{KADM5_API_VERSION_4, pe, KADM5_POLICY | KADM5_PW_MIN_LENGTH};
    std::string w = encode(xdr_cpol_arg, &a);
    // Six 64-bit members follow the name, then six 32-bit ones. The last two zero words before the
    // mask are the absent key/salt list and the empty tagged data list.
    EXPECT_EQ(w, be32(0x12345704) + be32(1) + op("strict") + be64(0) + be64(0) + be64(8) + be64(2) +
                     be64(3) + be64(0) + be32(5) + be32(0) + be32(600) + be32(0) + be32(0) + be32(0) +
                     be32(0) + be32(0) + be64(0x10800));
    cpol_arg back;
    ASSERT_TRUE(decode(xdr_cpol_arg, w, &back));
    EXPECT_STREQ(back.rec.policy, "strict");
    // A presence word of 0 comes back as a null pointer, which stays distinct from an empty
    // string.
    EXPECT_EQ(back.rec.allowed_keysalts, nullptr);
    release<xdr_cpol_arg>(&back);

    Princ pr;
    char pw[] = "secret";
    chpass_arg c{KADM5_API_VERSION_4, &pr.p, pw};
    std::string cw = encode(xdr_chpass_arg, &c);
    EXPECT_EQ(cw, be32(0x12345704) + kPrincWire + op("secret"));
    // A password with an embedded NUL does not decode.
    chpass_arg bad;
    // The length of 7 is passed explicitly because a string built from the literal alone would
    // stop at the NUL and become a valid two-byte password.
    EXPECT_FALSE(decode(xdr_chpass_arg, be32(0x12345704) + kPrincWire + op(std::string("se\0cret", 7)), &bad));
    // The principal in front of the bad password was already decoded, so the failed record still
    // owns memory.
    release<xdr_chpass_arg>(&bad);

    riv5_key_salt_tuple ks[1] = {{18, 0}};
    chrand3_arg r3{KADM5_API_VERSION_4, &pr.p, 1, 1, ks};
    std::string rw = encode(xdr_chrand3_arg, &r3);
    EXPECT_EQ(rw, be32(0x12345704) + kPrincWire + be32(1) + be32(1) + be32(18) + be32(0));
    // 257 tuples: one over the maximum.
    std::string over = be32(0x12345704) + kPrincWire + be32(0) + be32(257);
    // The tuples are all present, so the input is not short and the count alone is at fault. The
    // principal ahead of them has been decoded by then, hence the release below.
    for (int i = 0; i < 257; i++) over += be32(18) + be32(0);
    chrand3_arg r3b;
    EXPECT_FALSE(decode(xdr_chrand3_arg, over, &r3b));
    release<xdr_chrand3_arg>(&r3b);

    char key[] = "session_enctypes";
    sstring_arg s{KADM5_API_VERSION_4, &pr.p, key, nullptr};
    // The key is a required string without a presence word. The value is optional, and a null one
    // is sent as the single word 0.
    EXPECT_EQ(encode(xdr_sstring_arg, &s), be32(0x12345704) + kPrincWire + op("session_enctypes") + be32(0));
}

TEST(AdminXdr, AdministrationRecord) {
    unsigned char k1[2] = {0xaa, 0xbb};
    riv5_key_data kd{};
    kd.key_data_ver = 1;
    kd.key_data_kvno = 2;
    kd.key_data_type[0] = 18;
    kd.key_data_length[0] = 2;
    kd.key_data_contents[0] = k1;
    // The second history entry has no keys and a null array. It still takes a place in the ring
    // and encodes as a count of 0.
    mga_pw_hist_ent h[2] = {{1, &kd}, {0, nullptr}};
    char pol[] = "p";
    mga_princ_ent_rec r{1, pol, 0x800, 2, 1, 4, h};
    std::string w = encode(xdr_mga_princ_ent_rec, &r);
    // The three words after the 64-bit member are ring length 2, next slot 1 and history kvno 4.
    // The entries follow in index order, each starting with its own key count.
    std::string expect = be32(1) + be32(1) + op("p") + be64(0x800) + be32(2) + be32(1) + be32(4) +
                         be32(1) + be32(1) + be32(2) + be32(18) + op("\xaa\xbb") + be32(0);
    EXPECT_EQ(w, expect);
    mga_princ_ent_rec back;
    ASSERT_TRUE(decode(xdr_mga_princ_ent_rec, w, &back));
    EXPECT_EQ(back.old_key_len, 2u);
    EXPECT_EQ(back.old_keys[0].key_data[0].key_data_contents[0][1], 0xbb);
    mga_free_princ_ent(&back);
    EXPECT_EQ(back.old_keys, nullptr);
    EXPECT_EQ(back.policy, nullptr);

    mga_princ_ent_rec bad;
    // A version of 2 is refused at the first word, before anything is allocated, so bad can be
    // decoded into again without a free.
    EXPECT_FALSE(decode(xdr_mga_princ_ent_rec, be32(2) + be32(0), &bad));
    // The next slot must lie inside the ring.
    EXPECT_FALSE(decode(xdr_mga_princ_ent_rec, be32(1) + be32(0) + be64(0) + be32(1) + be32(1) + be32(1) + be32(0), &bad));
    mga_free_princ_ent(&bad);
    // More history entries than allowed.
    EXPECT_FALSE(decode(xdr_mga_princ_ent_rec, be32(1) + be32(0) + be64(0) + be32(1025) + be32(0) + be32(1), &bad));
    mga_free_princ_ent(&bad);
    // An empty record.
    ASSERT_TRUE(decode(xdr_mga_princ_ent_rec, be32(1) + be32(0) + be64(0) + be32(0) + be32(0) + be32(0), &bad));
    EXPECT_EQ(bad.policy, nullptr);
}

}  // namespace

namespace {

// Every record of program 2112: bytes built by hand decode completely and encode back to the
// same bytes.
template <auto F>
void roundtrip(const char *what, const std::string &bytes) {
    // The record type is taken from the signature of F, so a caller names the routine alone.
    // decode zeroes v before use.
    typename riv5int::xdr_proc_arg<decltype(F)>::type v;
    // A failed ASSERT returns from this helper and not from the calling test, so the records after
    // it are still tried. what tells which one failed.
    ASSERT_TRUE(decode(F, bytes, &v)) << what;
    EXPECT_EQ(encode(F, &v), bytes) << what;
    release<F>(&v);
}

TEST(AdminXdr, EveryRecordRoundTrips) {
    const std::string api = be32(0x12345704);
    // The head of a successful result: version, then code 0. Bodies are appended to this string,
    // while a refused result is built from api and a code with nothing after it.
    const std::string ok = api + be32(0);
    const std::string pr = kPrincWire;
    const std::string pr2 = be32(1) + op("OTHER") + be32(1) + op("joe");
    // A count of 2 and then the pairs (18, 0) and (17, 4), two words per tuple.
    const std::string tuples = be32(2) + be32(18) + be32(0) + be32(17) + be32(4);
    const std::string keys = be32(1) + be32(18) + op(std::string(32, 'k'));
    // A bare counted string. Records in which the password is optional put be32(1) in front of it,
    // or send be32(0) in its place.
    const std::string pw = op("pass word");
    // A principal entry with every optional part present.
    const std::string ent = be32(1) + pr + be32(10) + be32(20) + be32(30) + be32(40) + be32(1) + pr2 +
                            be32(50) + be32(0x80) + be32(3) + be32(1) + be32(1) + op("pol") +
                            be64(0x800) + be32(60) + be32(70) + be32(80) + be32(2) + be32(1) +
                            be32(0x1234) + op("tl") + be32(1) + be32(1) + be32(3) + be32(18) + op("");
    const std::string pol = be32(1) + op("pol") + be64(1) + be64(2) + be64(8) + be64(3) + be64(4) +
                            be64(5) + be32(6) + be32(7) + be32(8) + be32(9) + be32(10) + be32(11) +
                            be32(1) + op("aes256-cts-hmac-sha1-96:normal") + be32(0);
    roundtrip<xdr_generic_ret>("generic_ret", ok);
    roundtrip<xdr_cprinc_arg>("cprinc_arg", api + ent + be64(0x41ffff) + be32(1) + pw);
    roundtrip<xdr_cprinc_arg>("cprinc_arg without password", api + ent + be64(1) + be32(0));
    roundtrip<xdr_cprinc3_arg>("cprinc3_arg", api + ent + be64(1) + tuples + be32(1) + pw);
    roundtrip<xdr_dprinc_arg>("dprinc_arg", api + pr);
    roundtrip<xdr_mprinc_arg>("mprinc_arg", api + ent + be64(0x10));
    roundtrip<xdr_rprinc_arg>("rprinc_arg", api + pr + pr2);
    roundtrip<xdr_gprinc_arg>("gprinc_arg", api + pr + be64(0x43ffff));
    roundtrip<xdr_gprinc_ret>("gprinc_ret", ok + ent);
    // The counterpart of the line above: the same routine must stop after the code when it is not
    // zero.
    roundtrip<xdr_gprinc_ret>("gprinc_ret refused", api + be32(43787532));
    roundtrip<xdr_gprincs_arg>("gprincs_arg", api + be32(1) + op("*/admin"));
    roundtrip<xdr_gprincs_arg>("gprincs_arg all", api + be32(0));
    roundtrip<xdr_gprincs_ret>("gprincs_ret", ok + be32(1) + op("a@R"));
    roundtrip<xdr_chpass_arg>("chpass_arg", api + pr + pw);
    roundtrip<xdr_chpass3_arg>("chpass3_arg", api + pr + be32(1) + tuples + pw);
    roundtrip<xdr_chrand_arg>("chrand_arg", api + pr);
    roundtrip<xdr_chrand3_arg>("chrand3_arg", api + pr + be32(0) + be32(0));
    roundtrip<xdr_chrand_ret>("chrand_ret", ok + keys);
    roundtrip<xdr_setkey_arg>("setkey_arg", api + pr + keys);
    // The tuple list and the key list have separate counts and come in that order, after the
    // keepold word.
    roundtrip<xdr_setkey3_arg>("setkey3_arg", api + pr + be32(1) + be32(1) + be32(18) + be32(0) + keys);
    roundtrip<xdr_setv4key_arg>("setv4key_arg", api + pr + be32(1) + be32(1) + op("8bytes!!"));
    // The member is signed, so these bytes decode to -1 and must encode back to four 0xff bytes.
    roundtrip<xdr_purgekeys_arg>("purgekeys_arg", api + pr + be32(0xffffffff));
    roundtrip<xdr_gstrings_arg>("gstrings_arg", api + pr);
    // The second value is empty. It must survive as a string of length zero, since these pairs
    // have no way to mark a value absent.
    roundtrip<xdr_gstrings_ret>("gstrings_ret", ok + be32(2) + op("k1") + op("v1") + op("k2") + op(""));
    roundtrip<xdr_sstring_arg>("sstring_arg", api + pr + op("k") + be32(1) + op("v"));
    roundtrip<xdr_cpol_arg>("cpol_arg", api + pol + be64(0x800));
    roundtrip<xdr_dpol_arg>("dpol_arg", api + be32(1) + op("pol"));
    roundtrip<xdr_mpol_arg>("mpol_arg", api + pol + be64(0x10000));
    roundtrip<xdr_gpol_arg>("gpol_arg", api + be32(1) + op("pol"));
    roundtrip<xdr_gpol_ret>("gpol_ret", ok + pol);
    roundtrip<xdr_gpols_arg>("gpols_arg", api + be32(0));
    roundtrip<xdr_gpols_ret>("gpols_ret", ok + be32(0));
    roundtrip<xdr_getprivs_ret>("getprivs_ret", ok + be64(0xf));
    roundtrip<rpc_xdr_u_int32>("api version argument", api);
}

TEST(AdminXdr, TruncatedOrTrailingBytesFail) {
    const std::string api = be32(0x12345704);
    std::string full = api + kPrincWire + op("secret");
    // The cuts fall on word boundaries, from an empty input up to one word short of the 60 bytes.
    // Some land inside the principal and others inside the password.
    for (size_t cut = 0; cut < full.size(); cut += 4) {
        chpass_arg a;
        EXPECT_FALSE(decode(xdr_chpass_arg, full.substr(0, cut), &a)) << cut;
        // Depending on the cut, the principal may be missing, partly filled or whole. Release must
        // cope with all of these states.
        release<xdr_chpass_arg>(&a);
    }
    chpass_arg a;
    // The routine itself succeeds here. The failure comes from decode, which compares the final
    // position with the size of the input.
    EXPECT_FALSE(decode(xdr_chpass_arg, full + be32(0), &a));  // not all bytes consumed
    release<xdr_chpass_arg>(&a);
}

// Puts the list head and its count in one object, so that the list routine, which takes two
// pointers, fits the one-pointer form that decode and release expect.
struct TlList {
    riv5_tl_data *list;
    riv5_int16 n;
};
rpc_bool_t xdr_tl_list(RPC_XDR *x, TlList *t) { return xdr_riv5_tl_data_list(x, &t->list, &t->n); }

// A list cut anywhere, inside an element's padding too, fails and releases everything it had
// taken (the sanitizer build's leak check sees what would be lost).
TEST(AdminXdr, TaggedDataCutAnywhereIsReleased) {
    // The wire is 32 bytes: the count, 12 bytes for the first element and 16 for the second. Cuts
    // at 29, 30 and 31 leave all of "abcde" but not its three bytes of padding, the case where
    // contents were read and the field still fails.
    const std::string wire = be32(2) + be32(0x1234) + op("tl") + be32(300) + op("abcde");
    TlList whole;
    ASSERT_TRUE(decode(xdr_tl_list, wire, &whole));
    EXPECT_EQ(whole.n, 2);
    release<xdr_tl_list>(&whole);
    for (size_t cut = 0; cut < wire.size(); cut++) {
        TlList t;
        EXPECT_FALSE(decode(xdr_tl_list, wire.substr(0, cut), &t)) << cut;
        release<xdr_tl_list>(&t);
        EXPECT_EQ(t.list, nullptr);
    }
}

}  // namespace

namespace {

std::vector<std::string> g_blocks;
// The bytes are copied because the block itself is gone once the release is over.
void keep(const void *p, size_t n) { g_blocks.emplace_back(static_cast<const char *>(p), n); }

TEST(AdminXdr, ReleasedPasswordsAndKeysAreZeroed) {
    const std::string api = be32(0x12345704);
    chpass_arg a;
    ASSERT_TRUE(decode(xdr_chpass_arg, api + kPrincWire + op("hunter2-secret"), &a));
    setkey_arg k;
    ASSERT_TRUE(decode(xdr_setkey_arg, api + kPrincWire + be32(1) + be32(18) + op(std::string(32, 'K')), &k));
    // Blocks are recorded just around the two releases. The hook is removed straight after them,
    // so that later tests do not go on filling this vector.
    g_blocks.clear();
    riv5int_xdr_set_release_hook(keep);
    release<xdr_chpass_arg>(&a);
    release<xdr_setkey_arg>(&k);
    riv5int_xdr_set_release_hook(nullptr);
    bool saw_password = false, saw_key = false;
    for (const auto &b : g_blocks) {
        EXPECT_EQ(b, std::string(b.size(), '\0'));
        // Strings are released with their terminating NUL, so the 14-character password shows up
        // as a block of 15 bytes. The two flags matter because the zero check alone would also
        // pass if no block had been recorded.
        if (b.size() == strlen("hunter2-secret") + 1) saw_password = true;
        if (b.size() == 32) saw_key = true;
    }
    EXPECT_TRUE(saw_password);
    EXPECT_TRUE(saw_key);
}

}  // namespace
