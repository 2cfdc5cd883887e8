// kdb_show: prints principals of the realm database as JSON, for the storetool suite.
//
//   kdb_show list             the names of all principals, one JSON array
//   kdb_show get NAME...      one JSON object per principal and line: attributes, lives,
//                             expiration, modifier, master key version, and per key its
//                             version, enctype, salt type and a digest of the decrypted key
//   kdb_show all              every field of every principal and policy, raw, one JSON object
//                             per line (principals first, then policies)
//   kdb_show fill             adds principals and policies that use every kind of field
//   kdb_show bulk N           adds N plain principals bulkNNNNN with one random key each
// The master key is read from the realm's stash file. Exit status 2 when a principal is absent.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <riv5/core.h>
#include <riv5/crypto.h>
#include <riv5/kdb.h>

namespace {

// Opens the realm database read-only and writes what it finds to standard output. For list,
// add_name gathers the names during the iteration and main prints them afterwards. For get, main
// loads the master keys before the first lookup, because show needs them to decrypt each key
// before taking its digest. A failure to open the database or read the master key ends the run
// with status 1, while a failed lookup only prints null and moves on to the next name.
const char *prog = "kdb_show";

[[noreturn]] void die(riv5_context ctx, riv5_error_code code, const char *what)
{
    const char *msg = riv5_get_error_message(ctx, code);
    std::fprintf(stderr, "%s: %s: %s\n", prog, what, msg);
    riv5_free_error_message(ctx, msg);
    std::exit(1);
}

// Unparsed names can themselves contain backslashes as escapes, so a\@b becomes "a\\@b". The
// argument must not be null; show tests the modifier's name before calling.
std::string quote(const char *s)
{
    std::string out = "\"";
    for (; *s; s++) {
        if (*s == '"' || *s == '\\')
            out += '\\';
        out += *s;
    }
    return out + "\"";
}

// 64-bit FNV-1a: tells keys apart without printing them.
unsigned long long digest(const riv5_keyblock &k)
{
    unsigned long long h = 1469598103934665603ULL;
    for (unsigned i = 0; i < k.length; i++) {
        h ^= k.contents[i];
        // Unsigned overflow wraps modulo 2^64, which the hash depends on. An empty key skips the
        // loop and yields the starting value.
        h *= 1099511628211ULL;
    }
    return h;
}

// Callback for riv5_db_iterate; arg is the address of main's vector. The name is copied into the
// vector, so the library's buffer can be freed at once.
riv5_error_code add_name(riv5_pointer arg, riv5_db_entry *e)
{
    auto *names = static_cast<std::vector<std::string> *>(arg);
    char *n = nullptr;
    if (riv5_unparse_name(nullptr, e->princ, &n) == 0) {
        names->push_back(n);
        std::free(n);
    }
    // A name that cannot be unparsed is left out, and the iteration still goes on.
    return 0;
}

void show(riv5_context ctx, riv5_db_entry *e)
{
    char *name = nullptr, *modname = nullptr;
    riv5_unparse_name(ctx, e->princ, &name);
    riv5_timestamp modtime = 0;
    riv5_principal mod = nullptr;
    // Without a recorded modifier modname stays null, and the output has a bare JSON null instead
    // of a quoted name.
    if (riv5_dbe_lookup_mod_princ_data(ctx, e, &modtime, &mod) == 0 && mod != nullptr)
        riv5_unparse_name(ctx, mod, &modname);
    // This and lastpw start at 0, so a failed lookup prints 0 and not an indeterminate value.
    riv5_kvno mkvno = 0;
    riv5_dbe_get_mkvno(ctx, e, &mkvno);
    riv5_timestamp lastpw = 0;
    riv5_dbe_lookup_last_pwd_change(ctx, e, &lastpw);
    std::printf("{\"name\": %s, \"attributes\": %d, \"max_life\": %d, \"max_rlife\": %d, "
                "\"expiration\": %d, \"len\": %d, \"mod_name\": %s, \"mod_time\": %d, "
                "\"mkvno\": %u, \"last_pwd_change\": %d, \"keys\": [",
                quote(name).c_str(), static_cast<int>(e->attributes), e->max_life,
                e->max_renewable_life, e->expiration, e->len,
                modname ? quote(modname).c_str() : "null", modtime, mkvno, lastpw);
    for (int i = 0; i < e->n_key_data; i++) {
        const riv5_key_data &kd = e->key_data[i];
        riv5_keyblock *mkey = nullptr;
        riv5_keyblock key = {};
        // The order matters: mkey is set only once the find has succeeded. It is borrowed from the
        // list main loaded, so just key is freed below. If either step fails, the key is still
        // listed, with an empty digest.
        bool ok = riv5_dbe_find_mkey(ctx, e, &mkey) == 0 &&
                  riv5_dbe_decrypt_key_data(ctx, mkey, &kd, &key, nullptr) == 0;
        // The second type slot holds a salt type only when key_data_ver is above 1; otherwise 0 is
        // printed. The digest is a JSON string because a 64-bit value can exceed 2^53, beyond
        // which readers that use doubles lose digits.
        std::printf("%s{\"kvno\": %d, \"enctype\": %d, \"salttype\": %d, \"digest\": \"%s\"}",
                    i ? ", " : "", kd.key_data_kvno, kd.key_data_type[0],
                    kd.key_data_ver > 1 ? kd.key_data_type[1] : 0,
                    ok ? std::to_string(digest(key)).c_str() : "");
        riv5_free_keyblock_contents(ctx, &key);
    }
    std::printf("]}\n");
    riv5_free_unparsed_name(ctx, name);
    riv5_free_unparsed_name(ctx, modname);
    riv5_free_principal(ctx, mod);
}

std::string hex(const riv5_octet *p, unsigned n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 0xf];
    }
    return "\"" + out + "\"";
}

std::string tl_json(const riv5_tl_data *t)
{
    std::string out = "[";
    for (; t != nullptr; t = t->tl_data_next) {
        if (out.size() > 1)
            out += ", ";
        out += "[" + std::to_string(t->tl_data_type) + ", " +
               hex(t->tl_data_contents, t->tl_data_length) + "]";
    }
    return out + "]";
}

riv5_error_code show_raw(riv5_pointer, riv5_db_entry *e)
{
    char *name = nullptr;
    riv5_unparse_name(nullptr, e->princ, &name);
    std::printf("{\"name\": %s, \"len\": %d, \"attributes\": %d, \"max_life\": %d, "
                "\"max_rlife\": %d, \"expiration\": %d, \"pw_expiration\": %d, "
                "\"last_success\": %d, \"last_failed\": %d, \"fail_auth_count\": %u, "
                "\"e_data\": %s, \"tl\": %s, \"keys\": [",
                quote(name).c_str(), e->len, static_cast<int>(e->attributes), e->max_life,
                e->max_renewable_life, e->expiration, e->pw_expiration, e->last_success,
                e->last_failed, e->fail_auth_count, hex(e->e_data, e->e_length).c_str(),
                tl_json(e->tl_data).c_str());
    for (int i = 0; i < e->n_key_data; i++) {
        const riv5_key_data &k = e->key_data[i];
        std::printf("%s[%d, %d, %d, %s", i ? ", " : "", k.key_data_ver, k.key_data_kvno,
                    k.key_data_type[0], hex(k.key_data_contents[0], k.key_data_length[0]).c_str());
        if (k.key_data_ver > 1)
            std::printf(", %d, %s", k.key_data_type[1],
                        hex(k.key_data_contents[1], k.key_data_length[1]).c_str());
        std::printf("]");
    }
    std::printf("]}\n");
    std::free(name);
    return 0;
}

riv5_error_code show_policy(riv5_pointer, riv5_db_policy *p)
{
    std::printf("{\"policy\": %s, \"numbers\": [%u, %u, %u, %u, %u, %u, %u, %d, %d, %u, %d, "
                "%d], \"keysalts\": %s, \"tl\": %s}\n",
                quote(p->name).c_str(), p->pw_min_life, p->pw_max_life, p->pw_min_length,
                p->pw_min_classes, p->pw_history_num, p->policy_refcnt, p->pw_max_fail,
                p->pw_failcnt_interval, p->pw_lockout_duration, p->attributes, p->max_life,
                p->max_renewable_life,
                p->allowed_keysalts ? quote(p->allowed_keysalts).c_str() : "null",
                tl_json(p->tl_data).c_str());
    return 0;
}

void check(riv5_context ctx, riv5_error_code code, const char *what)
{
    if (code != 0)
        die(ctx, code, what);
}

// One random key of the type at the version, with the salt given (null: none).
void add_key(riv5_context ctx, const riv5_keyblock *mkey, riv5_db_entry *e, riv5_enctype et,
             int kvno, const riv5_keysalt *salt)
{
    check(ctx, riv5_dbe_create_key_data(ctx, e), "key slot");
    riv5_keyblock key = {};
    check(ctx, riv5_c_make_random_key(ctx, et, &key), "random key");
    check(ctx, riv5_dbe_encrypt_key_data(ctx, mkey, &key, salt, kvno,
                                         &e->key_data[e->n_key_data - 1]),
          "encrypting key");
    riv5_free_keyblock_contents(ctx, &key);
}

riv5_db_entry *new_entry(riv5_context ctx, const char *name)
{
    auto *e = static_cast<riv5_db_entry *>(std::calloc(1, sizeof(riv5_db_entry)));
    e->len = RIV5_KDB_V1_BASE_LENGTH;
    check(ctx, riv5_parse_name(ctx, name, &e->princ), "parsing name");
    return e;
}

void put(riv5_context ctx, riv5_db_entry *e)
{
    check(ctx, riv5_db_put_principal(ctx, e), "storing principal");
    riv5_db_free_principal(ctx, e);
}

void add_tl(riv5_context ctx, riv5_db_entry *e, riv5_int16 type, const char *bytes)
{
    riv5_tl_data t = {};
    t.tl_data_type = type;
    t.tl_data_length = static_cast<riv5_ui_2>(std::strlen(bytes));
    t.tl_data_contents = reinterpret_cast<riv5_octet *>(const_cast<char *>(bytes));
    check(ctx, riv5_dbe_update_tl_data(ctx, e, &t), "tagged data");
}

void fill(riv5_context ctx, const riv5_keyblock *mkey, const char *realm)
{
    std::string r = std::string("@") + realm;
    riv5_principal admin = nullptr;
    check(ctx, riv5_parse_name(ctx, ("fill/admin" + r).c_str(), &admin), "admin name");

    // Every field: several enctypes and versions, salts of each type, administration data
    // naming a policy, string attributes, other tagged data, lockout fields, extra data.
    riv5_db_entry *e = new_entry(ctx, ("alice" + r).c_str());
    e->attributes = RIV5_KDB_REQUIRES_PRE_AUTH | RIV5_KDB_DISALLOW_PROXIABLE;
    e->max_life = 36000;
    e->max_renewable_life = 604800;
    e->expiration = 2000000000;
    e->pw_expiration = 1900000000;
    e->last_success = 1700000001;
    e->last_failed = 1700000002;
    e->fail_auth_count = 3;
    const char *salt_bytes[] = {"", "", "", "", "SPECIAL.salt", "afs3cell"};
    for (int st = 0; st <= 5; st++) {
        riv5_keysalt ks = {};
        ks.type = static_cast<riv5_int16>(st);
        ks.data.length = static_cast<unsigned>(std::strlen(salt_bytes[st]));
        ks.data.data = const_cast<char *>(salt_bytes[st]);
        add_key(ctx, mkey, e, st % 2 ? ENCTYPE_AES128_CTS_HMAC_SHA1_96
                                     : ENCTYPE_AES256_CTS_HMAC_SHA1_96,
                3 - st / 3, &ks);
    }
    add_key(ctx, mkey, e, ENCTYPE_AES256_CTS_HMAC_SHA1_96, 1, nullptr);
    check(ctx, riv5_dbe_update_mod_princ_data(ctx, e, 1600000000, admin), "mod data");
    check(ctx, riv5_dbe_update_last_pwd_change(ctx, e, 1650000000), "pw change");
    check(ctx, riv5_dbe_set_string(ctx, e, "session_enctypes", "aes256-cts"), "string");
    check(ctx, riv5_dbe_set_string(ctx, e, "note", "two words\tand a tab"), "string");
    add_tl(ctx, e, 0x0100, "opaque tagged data");
    mga_princ_ent_rec rec = {};
    rec.version = MGA_PRINC_VERSION_1;
    rec.policy = const_cast<char *>("pol1");
    rec.aux_attributes = 0x800;
    rec.admin_history_kvno = 2;
    check(ctx, riv5_dbe_update_kadm_data(ctx, e, &rec), "admin data");
    check(ctx, riv5_dbe_update_mkvno(ctx, e, 1), "mkvno");
    static riv5_octet extra[] = {0xde, 0xad, 0x00, 0xbe, 0xef};
    e->e_data = static_cast<riv5_octet *>(std::malloc(sizeof(extra)));
    std::memcpy(e->e_data, extra, sizeof(extra));
    e->e_length = sizeof(extra);
    put(ctx, e);

    // Names that need quoting, hold white space or begin with it.
    const char *odd[] = {"we ird/na\\tme", " leading", "at\\@sign/x y", "slash\\/inside",
                         "nl\\nname", "trailing "};
    for (const char *n : odd) {
        e = new_entry(ctx, (std::string(n) + r).c_str());
        add_key(ctx, mkey, e, ENCTYPE_AES128_CTS_HMAC_SHA1_96, 5, nullptr);
        check(ctx, riv5_dbe_update_mod_princ_data(ctx, e, 1600000100, admin), "mod data");
        put(ctx, e);
    }
    // No keys, no tagged data, nothing extra.
    e = new_entry(ctx, ("bare" + r).c_str());
    put(ctx, e);
    riv5_free_principal(ctx, admin);

    riv5_db_policy p = {};
    p.name = const_cast<char *>("pol1");
    p.pw_min_life = 3600;
    p.pw_max_life = 7776000;
    p.pw_min_length = 12;
    p.pw_min_classes = 3;
    p.pw_history_num = 5;
    p.policy_refcnt = 1;
    p.pw_max_fail = 6;
    p.pw_failcnt_interval = 600;
    p.pw_lockout_duration = 1200;
    p.attributes = 0x7;
    p.max_life = 43200;
    p.max_renewable_life = 86400;
    p.allowed_keysalts = const_cast<char *>("aes256-cts:normal,aes128-cts:special");
    riv5_tl_data ptl = {};
    ptl.tl_data_type = 0x77;
    ptl.tl_data_length = 4;
    ptl.tl_data_contents = reinterpret_cast<riv5_octet *>(const_cast<char *>("ptl!"));
    p.tl_data = &ptl;
    p.n_tl_data = 1;
    check(ctx, riv5_db_create_policy(ctx, &p), "policy");
    riv5_db_policy q = {};
    q.name = const_cast<char *>("pol2-bare");
    check(ctx, riv5_db_create_policy(ctx, &q), "policy");
}

void bulk(riv5_context ctx, const riv5_keyblock *mkey, const char *realm, int n)
{
    for (int i = 0; i < n; i++) {
        char name[64];
        std::snprintf(name, sizeof(name), "bulk%05d@%s", i, realm);
        riv5_db_entry *e = new_entry(ctx, name);
        add_key(ctx, mkey, e, ENCTYPE_AES128_CTS_HMAC_SHA1_96, 1, nullptr);
        put(ctx, e);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s list | get NAME...\n", prog);
        return 2;
    }
    riv5_context ctx = nullptr;
    if (riv5int_init_context_kdc(&ctx) != 0)
        return 1;
    char *realm = nullptr;
    riv5_error_code code = riv5_get_default_realm(ctx, &realm);
    if (code != 0)
        die(ctx, code, "default realm");
    bool writes = std::strcmp(argv[1], "fill") == 0 || std::strcmp(argv[1], "bulk") == 0;
    code = riv5_db_open(ctx, nullptr,
                        (writes ? RIV5_KDB_OPEN_RW : RIV5_KDB_OPEN_RO) | RIV5_KDB_SRV_TYPE_ADMIN);
    if (code != 0)
        die(ctx, code, "opening database");
    int status = 0;
    if (std::strcmp(argv[1], "list") == 0) {
        std::vector<std::string> names;
        code = riv5_db_iterate(ctx, nullptr, add_name, &names, 0);
        if (code != 0)
            die(ctx, code, "listing");
        std::printf("[");
        for (size_t i = 0; i < names.size(); i++)
            std::printf("%s%s", i ? ", " : "", quote(names[i].c_str()).c_str());
        std::printf("]\n");
    } else if (std::strcmp(argv[1], "all") == 0) {
        check(ctx, riv5_db_iterate(ctx, nullptr, show_raw, nullptr, 0), "listing");
        check(ctx, riv5_db_iter_policy(ctx, nullptr, show_policy, nullptr), "policies");
    } else if (writes) {
        riv5_principal mname = nullptr;
        check(ctx, riv5_db_setup_mkey_name(ctx, nullptr, realm, nullptr, &mname), "master name");
        riv5_keyblock mkey = {};
        riv5_kvno kvno = 0;
        check(ctx, riv5_db_fetch_mkey(ctx, mname, ENCTYPE_UNKNOWN, FALSE, FALSE, nullptr, &kvno,
                                      nullptr, &mkey),
              "reading master key");
        check(ctx, riv5_db_fetch_mkey_list(ctx, mname, &mkey), "master key list");
        if (argv[1][0] == 'f')
            fill(ctx, &mkey, realm);
        else
            bulk(ctx, &mkey, realm, argc > 2 ? std::atoi(argv[2]) : 100);
        riv5_free_keyblock_contents(ctx, &mkey);
        riv5_free_principal(ctx, mname);
    } else if (std::strcmp(argv[1], "get") == 0) {
        riv5_principal mname = nullptr;
        code = riv5_db_setup_mkey_name(ctx, nullptr, realm, nullptr, &mname);
        if (code != 0)
            die(ctx, code, "master name");
        riv5_keyblock mkey = {};
        riv5_kvno kvno = 0;
        code = riv5_db_fetch_mkey(ctx, mname, ENCTYPE_UNKNOWN, FALSE, FALSE, nullptr, &kvno,
                                  nullptr, &mkey);
        if (code == 0)
            code = riv5_db_fetch_mkey_list(ctx, mname, &mkey);
        if (code != 0)
            die(ctx, code, "reading master key");
        for (int i = 2; i < argc; i++) {
            riv5_principal p = nullptr;
            if ((code = riv5_parse_name(ctx, argv[i], &p)) != 0)
                die(ctx, code, "parsing name");
            riv5_db_entry *e = nullptr;
            code = riv5_db_get_principal(ctx, p, 0, &e);
            if (code == 0) {
                show(ctx, e);
                riv5_db_free_principal(ctx, e);
            } else {
                std::printf("null\n");
                status = 2;
            }
            riv5_free_principal(ctx, p);
        }
        riv5_free_keyblock_contents(ctx, &mkey);
        riv5_free_principal(ctx, mname);
    }
    riv5_db_fini(ctx);
    riv5_free_default_realm(ctx, realm);
    riv5_free_context(ctx);
    return status;
}
