// Program 100423 records: golden bytes written by hand from the XDR rules, round trips, bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "riv5/kadm5_iprop.h"
#include "riv5int/xdr.h"
#include "xdr_bytes.h"

namespace {

using xdrtest::be32;
using xdrtest::decode;
using xdrtest::encode;
using xdrtest::op;

// The result borrows the text and leaves the NUL out of its length. The cast only satisfies the
// member's type. Such values are for encoding and must not be freed through the XDR routines.
kdbe_str_t str(const char *s) { return kdbe_str_t{static_cast<uint32_t>(strlen(s)), const_cast<char *>(s)}; }

TEST(IpropXdr, LastEntryGoldenBytes) {
    kdb_last_t l{7, {0x5f000000, 12}};
    std::string w = encode(xdr_kdb_last_t, &l);
    // The nested time adds no words of its own: serial number, seconds and microseconds follow one
    // another directly.
    EXPECT_EQ(w, be32(7) + be32(0x5f000000) + be32(12));
    kdb_last_t back;
    ASSERT_TRUE(decode(xdr_kdb_last_t, w, &back));
    EXPECT_EQ(back.last_sno, 7u);
    EXPECT_EQ(back.last_time.useconds, 12u);
}

TEST(IpropXdr, UpdateWithEveryArm) {
    // Components carry a magic word in front of their bytes on the wire, unlike the principals of
    // the administration program.
    kdbe_data_t comps[2] = {{KDBE_DATA_MAGIC, str("host")}, {KDBE_DATA_MAGIC, str("a.example")}};
    kdbe_princ_t princ{str("EX.ORG"), {2, comps}};
    kdbe_data_t mcomp[1] = {{KDBE_DATA_MAGIC, str("admin")}};
    kdbe_princ_t mod{str("EX.ORG"), {1, mcomp}};
    int32_t types[2] = {18, 0};
    kdbe_str_t contents[2] = {str("KEYBYTES"), str("")};
    // Types and contents are two separate counted arrays, so the two types are sent together
    // before the two contents. The same key serves arms 9 and 19, which is why key_w is used twice
    // in the expected bytes.
    kdbe_key_t key{2, 3, {2, types}, {2, contents}};
    kdbe_tl_t tl[1] = {{2, str("modx")}};
    kdbe_pw_hist_t hist[1] = {{1, &key}};

    kdbe_val_t v[21];
    memset(v, 0, sizeof(v));
    // Slots 0 to 19 get their own index as type, and slot 20 is given type 25 further down.
    for (int i = 0; i < 20; i++) v[i].type = i;
    v[0].u.flags = 0x80;
    v[1].u.max_life = 86400;
    // -1 checks that a negative duration crosses as 0xffffffff and comes back signed.
    v[2].u.max_renew_life = -1;
    v[3].u.princ_expire = 3;
    v[4].u.pw_expire = 4;
    v[5].u.last_success = 5;
    v[6].u.last_failed = 6;
    v[7].u.fail_auth_count = 7;
    v[8].u.princ = princ;
    v[9].u.keydata.len = 1;
    v[9].u.keydata.val = &key;
    v[10].u.tldata.len = 1;
    v[10].u.tldata.val = tl;
    v[11].u.base_len = 38;
    v[12].u.mod_princ = mod;
    v[13].u.mod_time = 13;
    v[14].u.mod_where = str("w");
    v[15].u.pw_last_change = 15;
    v[16].u.pw_policy = str("default");
    v[17].u.pw_policy_switch = TRUE;
    v[18].u.pw_hist_kvno = 18;
    v[19].u.pw_hist.len = 1;
    v[19].u.pw_hist.val = hist;
    // 25 has no arm with data in this test, so the value must encode as its type word and nothing
    // more, and decode back the same way.
    v[20].type = 25;

    kdb_incr_update_t up{};
    up.princ_name = str("host/a.example@EX.ORG");
    up.entry_sno = 42;
    up.time = {1000, 2};
    up.update = {21, v};
    up.deleted = FALSE;
    up.commit = TRUE;

    // Realm first, then the component count, then a magic word and counted bytes for each
    // component.
    const std::string princ_w = op("EX.ORG") + be32(2) + be32(KDBE_DATA_MAGIC) + op("host") +
                                be32(KDBE_DATA_MAGIC) + op("a.example");
    const std::string key_w = be32(2) + be32(3) + be32(2) + be32(18) + be32(0) + be32(2) +
                              op("KEYBYTES") + op("");
    std::string expect = op("host/a.example@EX.ORG") + be32(42) + be32(1000) + be32(2) + be32(21);
    expect += be32(0) + be32(0x80);
    expect += be32(1) + be32(86400);
    expect += be32(2) + be32(0xffffffff);
    // Arms 3 to 7 were given values equal to their type numbers, so one loop writes the five
    // pairs, such as 3, 3 and 4, 4.
    for (uint32_t i = 3; i <= 7; i++) expect += be32(i) + be32(i);
    expect += be32(8) + princ_w;
    expect += be32(9) + be32(1) + key_w;
    expect += be32(10) + be32(1) + be32(2) + op("modx");
    expect += be32(11) + be32(38);
    expect += be32(12) + op("EX.ORG") + be32(1) + be32(KDBE_DATA_MAGIC) + op("admin");
    expect += be32(13) + be32(13);
    expect += be32(14) + op("w");
    expect += be32(15) + be32(15);
    expect += be32(16) + op("default");
    expect += be32(17) + be32(1);
    expect += be32(18) + be32(18);
    expect += be32(19) + be32(1) + be32(1) + key_w;
    expect += be32(25);
    // These are deleted as 0, commit as 1, and then two members that up left empty: a zero count
    // and a zero-length string.
    expect += be32(0) + be32(1) + be32(0) + op("");

    EXPECT_EQ(encode(xdr_kdb_incr_update_t, &up), expect);

    kdb_incr_update_t back;
    ASSERT_TRUE(decode(xdr_kdb_incr_update_t, expect, &back));
    ASSERT_EQ(back.update.len, 21u);
    EXPECT_EQ(back.entry_sno, 42u);
    EXPECT_EQ(back.update.val[2].u.max_renew_life, -1);
    EXPECT_EQ(back.update.val[8].u.princ.components.len, 2u);
    // The length is passed by hand so that the check does not depend on a terminator after the
    // decoded bytes.
    EXPECT_EQ(std::string(back.update.val[8].u.princ.components.val[1].data.val, 9), "a.example");
    EXPECT_EQ(back.update.val[19].u.pw_hist.val[0].val[0].kvno, 3);
    EXPECT_EQ(back.update.val[20].type, 25);
    EXPECT_TRUE(back.commit);
    // Re-encoding the decoded record gives the same bytes.
    EXPECT_EQ(encode(xdr_kdb_incr_update_t, &back), expect);
    rpc_xdr_free(riv5int::xdr_proc<xdr_kdb_incr_update_t>, &back);
    // Freeing clears the pointers in the record, both the attribute array and the name.
    EXPECT_EQ(back.update.val, nullptr);
    EXPECT_EQ(back.princ_name.val, nullptr);
}

TEST(IpropXdr, BoundsAndBadValues) {
    kdb_incr_update_t u;
    // 65 attributes: one over the maximum.
    std::string over = op("p") + be32(1) + be32(0) + be32(0) + be32(65);
    // The 65 attributes are complete and valid, and so is the tail added after them. The count is
    // the one thing that can make this decode fail.
    for (int i = 0; i < 65; i++) over += be32(0) + be32(0);
    over += be32(0) + be32(0) + be32(0) + op("");
    EXPECT_FALSE(decode(xdr_kdb_incr_update_t, over, &u));
    // The name was decoded before the count was refused, so the record still has memory to give
    // back.
    rpc_xdr_free(riv5int::xdr_proc<xdr_kdb_incr_update_t>, &u);

    // A base length outside 16 bits.
    kdbe_val_t v;
    // 40000 does not fit a signed 16-bit member, whose top is 32767. The next check takes the
    // lowest value that does fit, -32768, sent sign-extended as 0xffff8000.
    EXPECT_FALSE(decode(xdr_kdbe_val_t, be32(11) + be32(40000), &v));
    EXPECT_TRUE(decode(xdr_kdbe_val_t, be32(11) + be32(0xffff8000), &v));
    EXPECT_EQ(v.u.base_len, -32768);
    // A boolean of 2 in the policy switch.
    EXPECT_FALSE(decode(xdr_kdbe_val_t, be32(17) + be32(2), &v));
    // More than two enctypes in a key.
    kdbe_key_t k;
    // The three words after the version and kvno positions are announced by a count of 3, one over
    // what a key may hold.
    EXPECT_FALSE(decode(xdr_kdbe_key_t, be32(1) + be32(1) + be32(3) + be32(1) + be32(2) + be32(3), &k));
    rpc_xdr_free(riv5int::xdr_proc<xdr_kdbe_key_t>, &k);
    // 257 components.
    kdbe_princ_t p;
    std::string pw = op("R") + be32(257);
    EXPECT_FALSE(decode(xdr_kdbe_princ_t, pw, &p));
    rpc_xdr_free(riv5int::xdr_proc<xdr_kdbe_princ_t>, &p);
}

TEST(IpropXdr, ResultsRoundTrip) {
    kdb_incr_update_t ups[2]{};
    ups[0].princ_name = str("a@R");
    ups[0].entry_sno = 1;
    ups[1].princ_name = str("b@R");
    ups[1].entry_sno = 2;
    // One update is marked deleted and the other is not, so the flag is seen to stay with its own
    // element.
    ups[1].deleted = TRUE;
    kdb_incr_result_t r{{2, {9, 9}}, {2, ups}, UPDATE_OK};
    std::string w = encode(xdr_kdb_incr_result_t, &r);
    kdb_incr_result_t back;
    ASSERT_TRUE(decode(xdr_kdb_incr_result_t, w, &back));
    EXPECT_EQ(back.updates.len, 2u);
    EXPECT_TRUE(back.updates.val[1].deleted);
    EXPECT_EQ(back.ret, UPDATE_OK);
    rpc_xdr_free(riv5int::xdr_proc<xdr_kdb_incr_result_t>, &back);

    kdb_incr_result_t nil{{5, {1, 0}}, {0, nullptr}, UPDATE_NIL};
    // An empty update list still sends its count of 0 between the last entry and the status word.
    EXPECT_EQ(encode(xdr_kdb_incr_result_t, &nil), be32(5) + be32(1) + be32(0) + be32(0) + be32(4));
    kdb_fullresync_result_t fr{{3, {4, 5}}, UPDATE_PERM_DENIED};
    EXPECT_EQ(encode(xdr_kdb_fullresync_result_t, &fr), be32(3) + be32(4) + be32(5) + be32(5));
}

}  // namespace

namespace {

// A status outside the enumeration is a decoding failure, never a value stored in it.
TEST(IpropXdr, UpdateStatusOutsideTheEnumerationIsRefused) {
    const std::string last = be32(1) + be32(2) + be32(3);
    // 0 and 5 are the lowest and highest statuses accepted here, and 6 below is the first value
    // past them.
    for (uint32_t status : {0u, 5u}) {
        kdb_fullresync_result_t r;
        EXPECT_TRUE(decode(xdr_kdb_fullresync_result_t, last + be32(status), &r)) << status;
        EXPECT_EQ(static_cast<uint32_t>(r.ret), status);
    }
    // 0xffffffff is included because it would be -1 if read as signed, and so could slip past a
    // check of the upper limit alone.
    for (uint32_t status : {6u, 99u, 0xffffffffu}) {
        kdb_fullresync_result_t r;
        EXPECT_FALSE(decode(xdr_kdb_fullresync_result_t, last + be32(status), &r)) << status;
    }
}

}  // namespace
