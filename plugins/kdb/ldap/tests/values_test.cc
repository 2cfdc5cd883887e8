// The directory module's value codecs, escaping and result mapping.
#include <gtest/gtest.h>

#include "ldap_int.h"

using namespace kdbldap;

namespace {

std::span<const uint8_t> bytes(const std::string &s)
{
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

}  // namespace

TEST(Escape, DnValues)
{
    // The characters RFC 4514 section 2.4 names, each case one row.
    struct Row {
        const char *in, *out;
    } rows[] = {
        {"plain", "plain"},
        {"a,b", "a\\,b"},
        {"a+b", "a\\+b"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"a<b>c;d", "a\\<b\\>c\\;d"},
        {" lead", "\\ lead"},
        {"trail ", "trail\\ "},
        {"#first", "\\#first"},
        {"mid#dle", "mid#dle"},
        {"x=y", "x\\=y"},
        {"user/admin@R.EALM", "user/admin@R.EALM"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(dn_escape(r.in), r.out) << r.in;
    EXPECT_EQ(dn_escape(std::string("a\0b", 3)), "a\\00b");
}

TEST(Escape, FilterValues)
{
    // RFC 4515 section 3: "*", "(", ")", "\" and NUL as \XX.
    struct Row {
        const char *in, *out;
    } rows[] = {
        {"plain", "plain"},
        {"a*b", "a\\2ab"},
        {"(x)", "\\28x\\29"},
        {"a\\b", "a\\5cb"},
        {"host/h@R", "host/h@R"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(filter_escape(r.in), r.out) << r.in;
    EXPECT_EQ(filter_escape(std::string("\0", 1)), "\\00");
}

TEST(Values, Integers)
{
    int32_t v;
    struct Row {
        const char *in;
        bool ok;
        int32_t want;
    } rows[] = {{"0", true, 0},       {"-5", true, -5},          {"2147483647", true, INT32_MAX},
                {"-2147483648", true, INT32_MIN}, {"2147483648", false, 0}, {"", false, 0},
                {"-", false, 0},      {"12a", false, 0},         {" 1", false, 0}};
    for (const Row &r : rows) {
        EXPECT_EQ(parse_int(r.in, v), r.ok) << r.in;
        if (r.ok) {
            EXPECT_EQ(v, r.want) << r.in;
        }
    }
    EXPECT_EQ(int_value(-42), "-42");
}

TEST(Values, GeneralizedTime)
{
    EXPECT_EQ(time_value(0), "19700101000000Z");
    EXPECT_EQ(time_value(1700000000), "20231114221320Z");
    EXPECT_EQ(time_value(0xffffffffu), "21060207062815Z");
    uint32_t t;
    ASSERT_TRUE(parse_time("20231114221320Z", t));
    EXPECT_EQ(t, 1700000000u);
    for (const char *bad : {"20231114221320", "2023111422132Z", "20231314221320Z",
                            "2023111422132xZ", "19691231235959Z", "21060207062816Z", ""})
        EXPECT_FALSE(parse_time(bad, t)) << bad;
}

TEST(Values, KeyDataRoundTripAndMalformed)
{
    riv5_octet key[] = {1, 2, 3, 4}, salt[] = {'s', 'a'};
    riv5_key_data k = {};
    k.key_data_ver = 2;
    k.key_data_kvno = 7;
    k.key_data_type[0] = 18;
    k.key_data_type[1] = 3;
    k.key_data_length[0] = sizeof key;
    k.key_data_length[1] = sizeof salt;
    k.key_data_contents[0] = key;
    k.key_data_contents[1] = salt;
    std::string v = key_data_value(3, k);
    EXPECT_EQ(v, std::string("\0\3\0\2\0\7\0\x12\0\4\1\2\3\4\0\3\0\2sa", 20));
    uint16_t pos;
    riv5_key_data out;
    ASSERT_EQ(parse_key_data(bytes(v), pos, out), 0);
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(out.key_data_kvno, 7);
    EXPECT_EQ(out.key_data_type[1], 3);
    EXPECT_EQ(memcmp(out.key_data_contents[0], key, 4), 0);
    riv5_dbe_free_key_data_contents(nullptr, &out);
    // Every truncation and an extra byte are refused; so are versions 0 and 3.
    for (size_t n = 0; n < v.size(); n++)
        EXPECT_EQ(parse_key_data(bytes(v.substr(0, n)), pos, out), RIV5_LDAP_BAD_ATTRIBUTE) << n;
    EXPECT_EQ(parse_key_data(bytes(v + "x"), pos, out), RIV5_LDAP_BAD_ATTRIBUTE);
    for (char ver : {'\0', '\3'}) {
        std::string w = v;
        w[3] = ver;
        EXPECT_EQ(parse_key_data(bytes(w), pos, out), RIV5_LDAP_BAD_ATTRIBUTE);
    }
}

TEST(Values, TlDataAndEntryData)
{
    riv5_octet c[] = {9, 8, 7};
    riv5_tl_data t = {};
    t.tl_data_type = 0x0b;
    t.tl_data_length = 3;
    t.tl_data_contents = c;
    std::string v = tl_data_value(1, t);
    EXPECT_EQ(v, std::string("\0\1\0\x0b\x09\x08\x07", 7));
    TlValue out{};
    ASSERT_EQ(parse_tl_data(bytes(v), out), 0);
    EXPECT_EQ(out.position, 1);
    EXPECT_EQ(out.type, 0x0b);
    ASSERT_EQ(out.contents.size(), 3u);
    EXPECT_EQ(memcmp(out.contents.data(), c, 3), 0);
    for (size_t n = 0; n < 4; n++)
        EXPECT_EQ(parse_tl_data(bytes(v.substr(0, n)), out), RIV5_LDAP_BAD_ATTRIBUTE);

    riv5_db_entry e = {};
    e.len = 38;
    riv5_octet ed[] = {0xaa, 0xbb};
    e.e_length = 2;
    e.e_data = ed;
    std::string ev = e_data_value(e);
    EXPECT_EQ(ev, std::string("\0\x26\0\2\xaa\xbb", 6));
    riv5_db_entry back = {};
    ASSERT_EQ(parse_e_data(bytes(ev), back), 0);
    EXPECT_EQ(back.len, 38);
    EXPECT_EQ(back.e_length, 2);
    free(back.e_data);
    for (const std::string &bad : {ev.substr(0, 5), ev + "z", std::string("\0\x26\0", 3)})
        EXPECT_EQ(parse_e_data(bytes(bad), back), RIV5_LDAP_BAD_ATTRIBUTE);
}

TEST(Values, TlListInPositionOrder)
{
    // Stored values come back from the directory in any order; the list follows their
    // positions, values of one position keeping the order they were read in.
    auto value = [](uint16_t pos, riv5_int16 type, std::string contents) {
        riv5_tl_data t = {};
        t.tl_data_type = type;
        t.tl_data_length = static_cast<riv5_ui_2>(contents.size());
        t.tl_data_contents = reinterpret_cast<riv5_octet *>(contents.data());
        return tl_data_value(pos, t);
    };
    std::vector<std::string> values = {value(2, 0x20, "c"), value(0, 0x21, "a1"),
                                       value(1, 0x22, ""), value(0, 0x23, "a2")};
    riv5_tl_data *head = nullptr;
    riv5_int16 count = 0;
    ASSERT_EQ(read_tl_list(values, &head, count), 0);
    EXPECT_EQ(count, 4);
    struct Want {
        riv5_int16 type;
        std::string contents;
    } want[] = {{0x21, "a1"}, {0x23, "a2"}, {0x22, ""}, {0x20, "c"}};
    const riv5_tl_data *t = head;
    for (const Want &w : want) {
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->tl_data_type, w.type);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(t->tl_data_contents), t->tl_data_length),
                  w.contents);
        t = t->tl_data_next;
    }
    EXPECT_EQ(t, nullptr);

    // A malformed value links nothing.
    values.insert(values.begin() + 1, std::string("\0", 1));
    riv5_tl_data *none = nullptr;
    riv5_int16 n = 0;
    EXPECT_EQ(read_tl_list(values, &none, n), RIV5_LDAP_BAD_ATTRIBUTE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(n, 0);

    while (head != nullptr) {
        riv5_tl_data *next = head->tl_data_next;
        free(head->tl_data_contents);
        free(head);
        head = next;
    }
}

TEST(Values, Hex)
{
    riv5_data in = {0, 3, const_cast<char *>("\x01\xab\xff")}, out = {};
    ASSERT_EQ(tohex(in, &out), 0);
    EXPECT_STREQ(out.data, "01abff");
    EXPECT_EQ(out.length, 6u);
    free(out.data);
    std::string b;
    EXPECT_TRUE(from_hex("01ABff", b));
    EXPECT_EQ(b, std::string("\x01\xab\xff", 3));
    EXPECT_FALSE(from_hex("abc", b));
    EXPECT_FALSE(from_hex("zz", b));
    EXPECT_TRUE(from_hex("", b));
}

TEST(Results, Mapping)
{
    riv5_context ctx = nullptr;
    ASSERT_EQ(riv5_init_context(&ctx), 0);
    riv5_ldap_lib_init();
    struct Row {
        int rc;
        riv5_error_code code;
    } rows[] = {
        {LDAP_SUCCESS, 0},
        {LDAP_NO_SUCH_OBJECT, RIV5_KDB_NOENTRY},
        {LDAP_ALREADY_EXISTS, RIV5_KDB_INUSE},
        {LDAP_INSUFFICIENT_ACCESS, RIV5_KDB_UNAUTH},
        {LDAP_SERVER_DOWN, RIV5_LDAP_SERVER_DOWN},
        {LDAP_CONNECT_ERROR, RIV5_LDAP_SERVER_DOWN},
        {LDAP_TIMEOUT, RIV5_LDAP_SERVER_DOWN},
        {LDAP_INVALID_CREDENTIALS, RIV5_LDAP_BIND_FAILED},
        {LDAP_UNDEFINED_TYPE, RIV5_LDAP_SCHEMA},
        {LDAP_OBJECT_CLASS_VIOLATION, RIV5_LDAP_SCHEMA},
        {LDAP_OTHER, RIV5_LDAP_ERROR},
    };
    for (const Row &r : rows)
        EXPECT_EQ(map_result(ctx, nullptr, r.rc, "op"), r.code) << r.rc;
    map_result(ctx, nullptr, LDAP_NO_SUCH_OBJECT, "reading x");
    const char *msg = riv5_get_error_message(ctx, RIV5_KDB_NOENTRY);
    EXPECT_EQ(std::string(msg), "reading x: No such object ()");
    riv5_free_error_message(ctx, msg);
    riv5_free_context(ctx);
}
