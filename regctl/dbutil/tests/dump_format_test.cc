// The dump text format: hand-written records of each version family read into entries and
// policies (stored in memory, not in a database), the writers' bytes, the iprop header and
// the diagnostics of malformed records.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <riv5/kadm5_rpc.h>
#include <riv5/kdb_err.h>

#include "capture_stderr.h"
#include "dump_format.h"
#include "extended_com_err.h"
#include "import_err.h"

namespace {

// What the readers stored, by unparsed name.
struct Stored {
    std::map<std::string, riv5_db_entry *> princs;
    std::map<std::string, riv5_db_policy *> policies;
    bool refuse = false;
    ~Stored() { clear(); }
    void clear()
    {
        for (auto &p : princs)
            riv5_db_free_principal(nullptr, p.second);
        for (auto &p : policies)
            riv5_db_free_policy(nullptr, p.second);
        princs.clear();
        policies.clear();
    }
};

Stored *g_store = nullptr;

std::string name_of(riv5_context ctx, riv5_const_principal p)
{
    char *s = nullptr;
    riv5_unparse_name(ctx, p, &s);
    std::string out = s != nullptr ? s : "";
    free(s);
    return out;
}

// Deep copies through the tagged-data and key helpers of the library.
riv5_db_entry *copy_entry(riv5_context ctx, const riv5_db_entry *e)
{
    auto *c = static_cast<riv5_db_entry *>(calloc(1, sizeof(riv5_db_entry)));
    *c = *e;
    c->tl_data = nullptr;
    c->n_tl_data = 0;
    riv5_copy_principal(ctx, e->princ, &c->princ);
    riv5_tl_data **tail = &c->tl_data;
    for (const riv5_tl_data *t = e->tl_data; t != nullptr; t = t->tl_data_next) {
        auto *n = static_cast<riv5_tl_data *>(calloc(1, sizeof(riv5_tl_data)));
        *n = *t;
        n->tl_data_next = nullptr;
        n->tl_data_contents = static_cast<riv5_octet *>(malloc(t->tl_data_length + 1));
        if (t->tl_data_length > 0)
            memcpy(n->tl_data_contents, t->tl_data_contents, t->tl_data_length);
        *tail = n;
        tail = &n->tl_data_next;
        c->n_tl_data++;
    }
    c->key_data = static_cast<riv5_key_data *>(calloc(e->n_key_data + 1, sizeof(riv5_key_data)));
    for (int i = 0; i < e->n_key_data; i++) {
        c->key_data[i] = e->key_data[i];
        for (int j = 0; j < 2; j++) {
            c->key_data[i].key_data_contents[j] = nullptr;
            if (e->key_data[i].key_data_length[j] > 0) {
                c->key_data[i].key_data_contents[j] =
                    static_cast<riv5_octet *>(malloc(e->key_data[i].key_data_length[j]));
                memcpy(c->key_data[i].key_data_contents[j], e->key_data[i].key_data_contents[j],
                       e->key_data[i].key_data_length[j]);
            }
        }
    }
    c->e_data = nullptr;
    if (e->e_length > 0) {
        c->e_data = static_cast<riv5_octet *>(malloc(e->e_length));
        memcpy(c->e_data, e->e_data, e->e_length);
    }
    return c;
}

riv5_error_code put_princ(riv5_context ctx, riv5_db_entry *e)
{
    if (g_store->refuse)
        return EINVAL;
    std::string n = name_of(ctx, e->princ);
    riv5_db_free_principal(nullptr, g_store->princs[n]);
    g_store->princs[n] = copy_entry(ctx, e);
    return 0;
}

riv5_error_code get_princ(riv5_context ctx, riv5_const_principal p, riv5_db_entry **e)
{
    auto it = g_store->princs.find(name_of(ctx, p));
    if (it == g_store->princs.end())
        return RIV5_KDB_NOENTRY;
    *e = copy_entry(ctx, it->second);
    return 0;
}

riv5_error_code create_pol(riv5_context, riv5_db_policy *p)
{
    if (g_store->refuse || g_store->policies.count(p->name))
        return EEXIST;
    auto *c = static_cast<riv5_db_policy *>(calloc(1, sizeof(riv5_db_policy)));
    *c = *p;
    c->name = strdup(p->name);
    c->allowed_keysalts = p->allowed_keysalts ? strdup(p->allowed_keysalts) : nullptr;
    c->tl_data = nullptr;  // the count is kept, the list is not compared
    g_store->policies[p->name] = c;
    return 0;
}

riv5_error_code put_pol(riv5_context ctx, riv5_db_policy *p)
{
    if (g_store->refuse)
        return EINVAL;
    riv5_db_free_policy(nullptr, g_store->policies[p->name]);
    g_store->policies.erase(p->name);
    return create_pol(ctx, p);
}

const load_store memory_store = {put_princ, get_princ, create_pol, put_pol};

class DumpFormat : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("RIV5_CONFIG", "/dev/null", 1);
        ASSERT_EQ(riv5_init_context(&ctx_), 0);
        g_store = &store_;
        set_com_err_hook(extended_com_err_fn);
        initialize_imp_error_table();
    }
    void TearDown() override
    {
        g_store = nullptr;
        riv5_free_context(ctx_);
    }

    // Reads the text (header line included) with the version's reader; returns what
    // restore_dump returned and keeps standard error's text.
    int load(const dump_format *fmt, const std::string &text, int *store_errors = nullptr)
    {
        FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        DumpIn in(f);
        std::string header;
        in.line(header, 1023);
        load_io io = {};
        io.programname = "storetool";
        io.fname = "dumpfile";
        io.ctx = ctx_;
        io.in = &in;
        io.store = &memory_store;
        int r = 0;
        err_ = capture_stderr([&] { r = restore_dump(&io, fmt); });
        if (store_errors != nullptr)
            *store_errors = io.store_errors;
        fclose(f);
        return r;
    }

    // Runs the version's principal writer on an entry and returns the bytes.
    std::string write(const dump_format *fmt, riv5_db_entry *e, int flags = 0)
    {
        char *buf = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&buf, &len);
        dump_args a = {};
        a.programname = "storetool";
        a.ofile = f;
        a.kcontext = ctx_;
        a.flags = flags;
        riv5_error_code r = 0;
        err_ = capture_stderr([&] { r = fmt->dump_princ(&a, e); });
        fclose(f);
        std::string out(buf, len);
        free(buf);
        return r == 0 ? out : "error " + std::to_string(r);
    }

    riv5_db_entry *entry(const char *name) { return store_.princs.count(name) ? store_.princs[name] : nullptr; }

    riv5_context ctx_ = nullptr;
    Stored store_;
    std::string err_;
};

std::string hexs(const riv5_octet *p, unsigned n)
{
    std::string s;
    char b[3];
    for (unsigned i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

const char kV7[] = "storetool load_dump version 7\n";

TEST_F(DumpFormat, CurrentRecordsReadField_by_field)
{
    std::string text = std::string(kV7) +
        "princ\t38\t13\t2\t2\t3\ta b/c@EXAMPLE\t128\t3600\t7200\t2000000000\t1900000000\t11\t12\t13"
        "\t1\t4\t01020304\t256\t0\t-1\t"
        "2\t5\t18\t3\tabCDef\t4\t2\t5a5a\t1\t4\t17\t1\t00\t"
        "0a0b0c;\n"
        "policy\tp1\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\taes256-cts:normal\t1\t9\t2\tbeef\n"
        "policy\tp2\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t-\t0\n";
    ASSERT_EQ(load(&r1_11_version, text), 0) << err_;
    EXPECT_EQ(err_, "");
    riv5_db_entry *e = entry("a b/c@EXAMPLE");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->len, 38);
    EXPECT_EQ(e->attributes, 128);
    EXPECT_EQ(e->max_life, 3600);
    EXPECT_EQ(e->max_renewable_life, 7200);
    EXPECT_EQ(e->expiration, 2000000000);
    EXPECT_EQ(e->pw_expiration, 1900000000);
    EXPECT_EQ(e->last_success, 11);
    EXPECT_EQ(e->last_failed, 12);
    EXPECT_EQ(e->fail_auth_count, 13u);
    EXPECT_EQ(e->mask, 0x21E033u | KADM5_TL_DATA | KADM5_KEY_DATA);
    ASSERT_EQ(e->n_tl_data, 2);
    EXPECT_EQ(e->tl_data->tl_data_type, 1);
    EXPECT_EQ(hexs(e->tl_data->tl_data_contents, e->tl_data->tl_data_length), "01020304");
    EXPECT_EQ(e->tl_data->tl_data_next->tl_data_type, 256);
    EXPECT_EQ(e->tl_data->tl_data_next->tl_data_length, 0);
    ASSERT_EQ(e->n_key_data, 2);
    const riv5_key_data &k0 = e->key_data[0];
    EXPECT_EQ(k0.key_data_ver, 2);
    EXPECT_EQ(k0.key_data_kvno, 5);
    EXPECT_EQ(k0.key_data_type[0], 18);
    EXPECT_EQ(hexs(k0.key_data_contents[0], k0.key_data_length[0]), "abcdef");
    EXPECT_EQ(k0.key_data_type[1], 4);
    EXPECT_EQ(hexs(k0.key_data_contents[1], k0.key_data_length[1]), "5a5a");
    EXPECT_EQ(e->key_data[1].key_data_ver, 1);
    EXPECT_EQ(hexs(e->e_data, e->e_length), "0a0b0c");

    riv5_db_policy *p = store_.policies["p1"];
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pw_min_life, 1u);
    EXPECT_EQ(p->pw_max_life, 2u);
    EXPECT_EQ(p->policy_refcnt, 6u);
    EXPECT_EQ(p->pw_max_fail, 7u);
    EXPECT_EQ(p->pw_lockout_duration, 9);
    EXPECT_EQ(p->attributes, 10u);
    EXPECT_EQ(p->max_renewable_life, 12);
    EXPECT_STREQ(p->allowed_keysalts, "aes256-cts:normal");
    EXPECT_EQ(p->n_tl_data, 1);
    EXPECT_EQ(store_.policies["p2"]->allowed_keysalts, nullptr);
}

TEST_F(DumpFormat, WriterAndReaderAgreeOnEveryVersionOfTheRecord)
{
    std::string text = std::string(kV7) +
        "princ\t38\t24\t1\t1\t0\t leading\tand tab@EXAMPLE\t0\t0\t0\t0\t0\t5\t6\t7"
        "\t3\t4\t00000001\t1\t2\t18\t1\t11\t-1;\n";
    ASSERT_EQ(load(&r1_11_version, text), 0) << err_;
    // A name beginning with white space and holding a tab is read by its length.
    riv5_db_entry *e = entry(" leading\\tand tab@EXAMPLE");
    ASSERT_NE(e, nullptr) << err_;
    EXPECT_EQ(write(&r1_11_version, e),
              "princ\t38\t25\t1\t1\t0\t leading\\tand tab@EXAMPLE\t0\t0\t0\t0\t0\t5\t6\t7"
              "\t3\t4\t00000001\t1\t2\t18\t1\t11\t-1;\n");
    // Versions 3 and 4 leave out the administration data, and count what they write.
    EXPECT_EQ(write(&beta6_version, e),
              "38\t25\t0\t1\t0\t leading\\tand tab@EXAMPLE\t0\t0\t0\t0\t0\t5\t6\t7\t"
              "1\t2\t18\t1\t11\t-1;\n");
    EXPECT_EQ(write(&beta7_version, e).substr(0, 10), "princ\t38\t2");
    // The iprop forms leave out the non-replicated fields.
    EXPECT_NE(write(&ipropx_1_version, e, FLAG_OMIT_NRA).find("\t0\t0\t0\t0\t0\t0\t0\t0\t3"),
              std::string::npos);
}

TEST_F(DumpFormat, BareEntryIsWrittenAsThePartSays)
{
    riv5_db_entry e = {};
    e.len = 38;
    ASSERT_EQ(riv5_parse_name(ctx_, "bare@EXAMPLE", &e.princ), 0);
    EXPECT_EQ(write(&r1_11_version, &e),
              "princ\t38\t12\t0\t0\t0\tbare@EXAMPLE\t0\t0\t0\t0\t0\t0\t0\t0\t-1;\n");
    e.n_tl_data = 1;  // stored count and list disagree
    EXPECT_EQ(write(&r1_11_version, &e), "error " + std::to_string(EINVAL));
    EXPECT_EQ(err_, "storetool: tagged data list inconsistency for bare@EXAMPLE (counted 0, "
                    "stored 1)\n");
    riv5_free_principal(ctx_, e.princ);
}

struct Bad {
    const char *record;
    const char *message;
};

TEST_F(DumpFormat, MalformedPrincipalRecordsAreReported)
{
    const Bad cases[] = {
        {"princ\t38\t9\t0\t0\n", "cannot read dump entry header"},
        {"princ\t38\t9\t0\t-2\t0\tx@EXAMPLE", "unexpected negative numeric field"},
        {"princ\t38\t9\t40000\t0\t0\tx@EXAMPLE", "unexpected large numeric field"},
        {"princ\t38\t9\t0\t0\t70000\tx@EXAMPLE", "unexpected large numeric field"},
        {"princ\t38\t9\t1\t0\t0\tx@EXAMPLE\t0\t0\t0\t0\t0\t0\t0\t0\t1\t70000\t00",
         "unexpected large numeric field"},
        {"princ\t38\t9\t0\t0\t0\tx@EXAMPLE\t0\t0\t0\t0", "cannot read principal static attributes"},
        {"princ\t38\t9\t1\t0\t0\tx@EXAMPLE\t0\t0\t0\t0\t0\t0\t0\t0\t1\t2\tzz",
         "cannot read tagged data contents"},
        {"princ\t38\t9\t1\t0\t0\tx@EXAMPLE\t0\t0\t0\t0\t0\t0\t0\t0\t1\tx",
         "cannot read tagged data type and length"},
        {"princ\t38\t9\t0\t1\t0\tx@EXAMPLE\t0\t0\t0\t0\t0\t0\t0\t0\t3\t1\t18",
         "cannot read key data contents"},
        {"princ\t38\t9\t0\t1\t0\tx@EXAMPLE\t0\t0\t0\t0\t0\t0\t0\t0\t1\t1\t18\t4\t0011",
         "cannot read key data contents"},
        {"princ\t38\t9\t0\t0\t2\tx@EXAMPLE\t0\t0\t0\t0\t0\t0\t0\t0\tq", "cannot read extra data contents"},
        {"princ\t38\t99\t0\t0\t0\tx@EXAMPLE;\n", "cannot read name string"},
        {"princ\t38\t9\t0\t0\t0\t@@@@@@@@@\t0\t0\t0\t0\t0\t0\t0\t0\t-1;\n", "cannot parse @@@@@@@@@"},
    };
    for (const Bad &c : cases) {
        store_.clear();
        // The version-7 reader skips the record; the rest of it then fails the load, or the
        // file ends.
        load(&r1_11_version, std::string(kV7) + c.record);
        EXPECT_NE(err_.find(c.message), std::string::npos) << c.record << "\n" << err_;
        EXPECT_TRUE(store_.princs.empty()) << c.record;
        // version 3 has no type word and ends the load at a bad record
        std::string v3 = c.record + strlen("princ\t");
        EXPECT_EQ(load(&beta6_version, "ledgeredit load_dump version 3.0\n" + v3), 1) << v3;
        EXPECT_NE(err_.find("error processing line"), std::string::npos) << err_;
    }
}

TEST_F(DumpFormat, RecordEndsAndUnknownTypes)
{
    std::string good = "princ\t38\t9\t0\t0\t0\tx@EXAMPLE\t0\t0\t0\t0\t0\t0\t0\t0\t-1";
    EXPECT_EQ(load(&r1_11_version, std::string(kV7) + good + " trailing words\n"), 0);
    EXPECT_EQ(err_, "dumpfile(2): ignoring trash at end of line:  trailing words\n");
    EXPECT_NE(entry("x@EXAMPLE"), nullptr);
    // cut off at the end of the file: reported, the load ends normally
    store_.clear();
    EXPECT_EQ(load(&r1_11_version, std::string(kV7) + good), 0);
    EXPECT_EQ(err_, "dumpfile(2): ignoring trash at end of line: ");
    EXPECT_EQ(load(&r1_11_version, std::string(kV7) + "prince\t1\n"), 1);
    EXPECT_EQ(err_, "unknown record type \"prince\" on line 1\n"
                    "storetool: error processing line 1 of dumpfile\n");
}

TEST_F(DumpFormat, UnparseableNameIsSkippedAndTheLoadGoesOn)
{
    std::string text = std::string(kV7) +
        "princ\t38\t9\t0\t0\t0\t@@@@@@@@@\t0\t0\t0\t0\t0\t0\t0\t0\t-1;\n"
        "princ\t38\t9\t0\t0\t0\tx@EXAMPLE\t0\t0\t0\t0\t0\t0\t0\t0\t-1;\n";
    int errors = 0;
    EXPECT_EQ(load(&r1_11_version, text, &errors), 0);
    EXPECT_EQ(errors, 0);
    EXPECT_NE(err_.find("dumpfile(2): cannot parse @@@@@@@@@ ("), std::string::npos) << err_;
    EXPECT_NE(err_.find("dumpfile(2): cannot read name string\n"), std::string::npos) << err_;
    EXPECT_EQ(store_.princs.size(), 1u);
    EXPECT_NE(entry("x@EXAMPLE"), nullptr);
}

TEST_F(DumpFormat, StoreFailuresAreCounted)
{
    store_.refuse = true;
    int errors = 0;
    EXPECT_EQ(load(&r1_11_version,
                   std::string(kV7) +
                       "princ\t38\t9\t0\t0\t0\tx@EXAMPLE\t0\t0\t0\t0\t0\t0\t0\t0\t-1;\n"
                       "policy\tp\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\t-\t0\n",
                   &errors),
              0);
    EXPECT_EQ(errors, 2);
    EXPECT_NE(err_.find("dumpfile(2): cannot store x@EXAMPLE("), std::string::npos) << err_;
    EXPECT_NE(err_.find("cannot create policy on line 3: "), std::string::npos) << err_;
}

TEST_F(DumpFormat, PolicyReadersOfEachWidth)
{
    EXPECT_EQ(load(&beta7_version, "storetool load_dump version 4\npolicy\tsix\t1\t2\t3\t4\t5\t6\n"),
              0);
    ASSERT_TRUE(store_.policies.count("six"));
    EXPECT_EQ(store_.policies["six"]->pw_history_num, 5u);
    EXPECT_EQ(load(&r1_8_version,
                   "storetool load_dump version 6\npolicy\tnine\t1\t2\t3\t4\t5\t6\t7\t8\t9\n"),
              0);
    EXPECT_EQ(store_.policies["nine"]->pw_failcnt_interval, 8);
    // an existing policy is replaced without a message
    EXPECT_EQ(load(&beta7_version, "storetool load_dump version 4\npolicy\tsix\t9\t2\t3\t4\t5\t6\n"),
              0);
    EXPECT_EQ(err_, "");
    EXPECT_EQ(store_.policies["six"]->pw_min_life, 9u);
    // a version-7 line with 14 items
    EXPECT_EQ(load(&r1_11_version,
                   std::string(kV7) + "policy\tshort\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\t-\n"),
              0);
    EXPECT_EQ(err_, "cannot parse policy on line 2 (14 read)\n");
}

TEST_F(DumpFormat, OldestRecordReadsBothKeysAndTheOlderKeyForm)
{
    // primary key in the older form (4-byte big-endian length in front), a v4 salt, and an
    // alternate key of another salt type
    std::string rec =
        "ledgeredit load_dump version 2.0\n"
        "9\t11\t7\t3\t2\t1\tx@EXAMPLE\t1\t00000003aabbcc\t"
        "4\t100\t200\t1\t0\t0\t50\t60\t70\t2\tmod@EXAMPLE\t80\t6\t1\t5a5a\t"
        "1\tddeeff\t3\t01\t0\t0\t0\t0\t0\t0\t0\t0;\n";
    ASSERT_EQ(load(&old_version, rec), 0) << err_;
    riv5_db_entry *e = entry("x@EXAMPLE");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mask, 0x23E033u);
    EXPECT_EQ(e->attributes, 6);
    EXPECT_EQ(e->max_life, 100);
    EXPECT_EQ(e->last_success, 60);
    EXPECT_EQ(e->fail_auth_count, 2u);
    ASSERT_EQ(e->n_key_data, 2);
    EXPECT_EQ(e->key_data[0].key_data_kvno, 4);
    EXPECT_EQ(hexs(e->key_data[0].key_data_contents[0], e->key_data[0].key_data_length[0]),
              "0300aabbcc");
    EXPECT_EQ(e->key_data[0].key_data_ver, 2);
    EXPECT_EQ(e->key_data[0].key_data_type[1], 1);
    EXPECT_EQ(e->key_data[1].key_data_type[1], 3);
    riv5_timestamp t = 0;
    riv5_principal mod = nullptr;
    ASSERT_EQ(riv5_dbe_lookup_mod_princ_data(ctx_, e, &t, &mod), 0);
    EXPECT_EQ(t, 80);
    EXPECT_EQ(name_of(ctx_, mod), "mod@EXAMPLE");
    riv5_free_principal(ctx_, mod);
    ASSERT_EQ(riv5_dbe_lookup_last_pwd_change(ctx_, e, &t), 0);
    EXPECT_EQ(t, 50);

    // the alternate key equal in key and salt type to the primary is dropped
    std::string same =
        "ledgeredit load_dump version 2.0\n"
        "9\t11\t1\t1\t0\t0\ty@EXAMPLE\t1\t11\t"
        "1\t0\t0\t1\t0\t0\t0\t0\t0\t0\tmod@EXAMPLE\t0\t0\t0\t\t1\t22\t0\t\t0\t0\t0\t0\t0\t0\t0\t0;\n";
    ASSERT_EQ(load(&old_version, same), 0) << err_;
    EXPECT_EQ(entry("y@EXAMPLE")->n_key_data, 1);
    EXPECT_EQ(entry("y@EXAMPLE")->key_data[0].key_data_ver, 1);

    EXPECT_EQ(load(&old_version, "ledgeredit load_dump version 2.0\n1\t2\t3\n"), 1);
    EXPECT_NE(err_.find("dumpfile(2): cannot match size tokens"), std::string::npos) << err_;
    EXPECT_EQ(load(&old_version, "ledgeredit load_dump version 2.0\n"
                                 "9\t11\t4\t0\t0\t0\tz@EXAMPLE\t1\t11zz"),
              1);
    EXPECT_NE(err_.find("cannot read key data"), std::string::npos) << err_;
}

TEST_F(DumpFormat, OldestRecordWriterPicksTheStandardKey)
{
    riv5_db_entry e = {};
    e.len = 38;
    e.max_life = 10;
    ASSERT_EQ(riv5_parse_name(ctx_, "w@EXAMPLE", &e.princ), 0);
    EXPECT_EQ(write(&old_version, &e).substr(0, 5), "error");
    EXPECT_EQ(err_, "storetool: cannot find any standard key for w@EXAMPLE\n");
    riv5_key_data kd[2] = {};
    riv5_octet bytes[2] = {0xab, 0xcd};
    kd[0].key_data_ver = 1;
    kd[0].key_data_kvno = 3;
    kd[0].key_data_type[0] = ENCTYPE_DES_CBC_CRC;
    kd[0].key_data_length[0] = 2;
    kd[0].key_data_contents[0] = bytes;
    kd[1] = kd[0];
    kd[1].key_data_type[0] = 18;
    e.key_data = kd;
    e.n_key_data = 2;
    EXPECT_EQ(write(&old_version, &e),
              "9\t17\t2\t0\t0\t0\tw@EXAMPLE\t1\tabcd\t3\t10\t0\t1\t0\t0\t0\t0\t0\t0\t"
              "zov5_dump@MISSING\t0\t0\t0\t\t0\t\t0\t\t0\t0\t0\t0\t0\t0\t0\t0;\n");
    e.key_data = nullptr;
    e.n_key_data = 0;
    riv5_free_principal(ctx_, e.princ);
    e.princ = nullptr;
    riv5_dbe_free_contents(ctx_, &e);
}

TEST_F(DumpFormat, IpropHeaders)
{
    const dump_format *fmt = nullptr;
    uint32_t s = 0, t = 0, u = 0;
    EXPECT_EQ(parse_iprop_header("st", "iprop 17 1000 20\n", &fmt, &s, &t, &u), 1);
    EXPECT_EQ(fmt, &iprop_version);
    EXPECT_EQ(s, 17u);
    EXPECT_EQ(t, 1000u);
    EXPECT_EQ(u, 20u);
    EXPECT_EQ(parse_iprop_header("st", "ipropx 1 5 6 7\n", &fmt, &s, &t, &u), 1);
    EXPECT_EQ(fmt, &ipropx_1_version);
    EXPECT_EQ(parse_iprop_header("st", "ipropx 0 5 6 7\n", &fmt, &s, &t, &u), 1);
    EXPECT_EQ(fmt, &iprop_version);
    std::string err = capture_stderr([&] {
        EXPECT_EQ(parse_iprop_header("st", "ipropx 2 5 6 7\n", &fmt, &s, &t, &u), 0);
        EXPECT_EQ(parse_iprop_header("st", "iprop 5 6\n", &fmt, &s, &t, &u), 0);
        EXPECT_EQ(parse_iprop_header("st", "ipropx 1 5 6\n", &fmt, &s, &t, &u), 0);
        EXPECT_EQ(parse_iprop_header("st", "storetool load_dump version 7\n", &fmt, &s, &t, &u),
                  0);
        EXPECT_EQ(parse_iprop_header("st", "", &fmt, &s, &t, &u), 0);
    });
    EXPECT_EQ(err, "st: Unknown iprop dump version 2\nInvalid iprop header\n");
}

TEST_F(DumpFormat, LegacyLinesReadBackIntoExistingPrincipals)
{
    riv5_db_entry *e = static_cast<riv5_db_entry *>(calloc(1, sizeof(riv5_db_entry)));
    ASSERT_EQ(riv5_parse_name(ctx_, "p@EXAMPLE", &e->princ), 0);
    store_.princs["p@EXAMPLE"] = e;
    std::string text = "Marrow*Guard V1.0\t\n"
                       "princ\tp@EXAMPLE\tpolname\t800\t1\t0\t2\t1\t3\tab cd ef \n"
                       "princ\tmissing@EXAMPLE\t\t0\t0\t0\t0\n"
                       "princ\tp@EXAMPLE\t\t0\t1\t0\t0\t1\t3\tab \n"
                       "End\n";
    ASSERT_EQ(load(&mw_version, text), 0) << err_;
    // the second line for p is defective (bytes shorter than the length): reported, skipped
    EXPECT_EQ(err_, "Defective record encountered:  p@EXAMPLE\n");
    mga_princ_ent_rec rec;
    ASSERT_EQ(riv5_dbe_lookup_kadm_data(ctx_, store_.princs["p@EXAMPLE"], &rec), 0);
    EXPECT_STREQ(rec.policy, "polname");
    EXPECT_EQ(rec.aux_attributes, 0x800);
    ASSERT_EQ(rec.old_key_len, 1u);
    EXPECT_EQ(rec.admin_history_kvno, 2u);
    const riv5_key_data &k = rec.old_keys[0].key_data[0];
    EXPECT_EQ(k.key_data_type[0], 1);
    EXPECT_EQ(hexs(k.key_data_contents[0], k.key_data_length[0]), "abcdef");
    mga_free_princ_ent(&rec);

    // written back: the entries actually written are counted
    std::string out = write(&mw_version, store_.princs["p@EXAMPLE"]);
    EXPECT_EQ(out, "princ\tp@EXAMPLE\tpolname\t800\t1\t0\t2\t1\t3\tab cd ef \n");
}

TEST_F(DumpFormat, LegacyWriterSkipsEntriesWithoutTheStandardKey)
{
    riv5_db_entry e = {};
    ASSERT_EQ(riv5_parse_name(ctx_, "q@EXAMPLE", &e.princ), 0);
    EXPECT_EQ(write(&mw_version, &e), "");  // no administration data: no line
    riv5_key_data keys[2] = {};
    riv5_octet b[1] = {0x7f};
    keys[0].key_data_ver = 1;
    keys[0].key_data_type[0] = 18;
    keys[0].key_data_length[0] = 1;
    keys[0].key_data_contents[0] = b;
    keys[1] = keys[0];
    mga_pw_hist_ent hist[2] = {{1, &keys[0]}, {1, &keys[1]}};
    keys[1].key_data_type[0] = ENCTYPE_DES_CBC_CRC;
    mga_princ_ent_rec rec = {};
    rec.version = MGA_PRINC_VERSION_1;
    rec.old_key_len = 2;
    rec.old_keys = hist;
    ASSERT_EQ(riv5_dbe_update_kadm_data(ctx_, &e, &rec), 0);
    EXPECT_EQ(write(&mw_version, &e), "princ\tq@EXAMPLE\t\t0\t1\t0\t0\t1\t1\t7f \n");
    EXPECT_EQ(err_, "Warning!  No DES-CBC-CRC key for principal q@EXAMPLE, cannot generate "
                    "MW-compatible record; skipping\n");
    riv5_free_principal(ctx_, e.princ);
    e.princ = nullptr;
    riv5_dbe_free_contents(ctx_, &e);
}

}  // namespace
