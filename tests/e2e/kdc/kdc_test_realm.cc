// kdc_test_realm: makes and fills a realm database for the KDC's end-to-end tests.
//
//   kdc_test_realm create [-mpw PASSWORD]
//       a new database for the default realm, a random master key K/M stashed in the realm's
//       key_stash_file (derived from PASSWORD with -mpw), and krbtgt/REALM with random keys
//   kdc_test_realm add NAME [option...]
//       -pw PASSWORD    keys from the password (else random keys)
//       -e LIST         key/salt list, e.g. "aes256-cts:normal rc4-hmac:normal"
//       -attr N         attribute bits (decimal or 0x hex)
//       -maxlife N, -maxrlife N, -expire T, -pwexpire T   seconds / absolute times
//       -string KEY=VALUE   a string attribute
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <riv5/core.h>
#include <riv5/crypto.h>
#include <riv5/kdb.h>

namespace {

// Each run makes one library context and carries out one command on the default realm's database.
// create has to run first, because it makes the database and stashes the master key that add later
// reads back through open_with_mkey. Both commands build an entry with new_entry, encrypt its keys
// under the master key, store the entry and free it. The first library call that fails ends the
// process with status 1 through check and die; an unknown command or option gives status 2.
const char *prog = "kdc_test_realm";

[[noreturn]] void die(riv5_context ctx, riv5_error_code code, const char *what)
{
    // The context is null only when making it has failed, so there is none to ask for a message
    // and strerror supplies the text.
    std::fprintf(stderr, "%s: %s: %s\n", prog, what,
                 ctx != nullptr ? riv5_get_error_message(ctx, code) : std::strerror(code));
    std::exit(1);
}

void check(riv5_context ctx, riv5_error_code code, const char *what)
{
    if (code != 0)
        die(ctx, code, what);
}

// The caller owns the entry and releases it with riv5_db_free_principal. calloc leaves the
// attributes, expiration times and key list at zero, so callers set only what differs.
riv5_db_entry *new_entry(riv5_context ctx, const char *name)
{
    auto *e = static_cast<riv5_db_entry *>(std::calloc(1, sizeof(riv5_db_entry)));
    if (e == nullptr)
        die(ctx, ENOMEM, "allocating entry");
    e->len = 38;
    // Both lives are in seconds, one day and seven days; add's -maxlife and -maxrlife replace
    // them.
    e->max_life = 86400;
    e->max_renewable_life = 604800;
    check(ctx, riv5_parse_name(ctx, name, &e->princ), "parsing name");
    return e;
}

// add repeats the length of this table as nks = 2, so the two must change together.
riv5_key_salt_tuple default_ks[] = {{ENCTYPE_AES256_CTS_HMAC_SHA1_96, RIV5_KDB_SALTTYPE_NORMAL},
                                    {ENCTYPE_AES128_CTS_HMAC_SHA1_96, RIV5_KDB_SALTTYPE_NORMAL}};
// The ticket-granting service also holds an RC4 key, so that RC4-only clients get tickets.
riv5_key_salt_tuple tgs_ks[] = {{ENCTYPE_AES256_CTS_HMAC_SHA1_96, RIV5_KDB_SALTTYPE_NORMAL},
                                {ENCTYPE_AES128_CTS_HMAC_SHA1_96, RIV5_KDB_SALTTYPE_NORMAL},
                                {ENCTYPE_ARCFOUR_HMAC, RIV5_KDB_SALTTYPE_NORMAL}};

void create(riv5_context ctx, const char *realm, const char *master_password)
{
    check(ctx, riv5_db_create(ctx, nullptr), "creating database");

    riv5_principal mname = nullptr;
    check(ctx, riv5_db_setup_mkey_name(ctx, nullptr, realm, nullptr, &mname), "master name");
    riv5_keyblock mkey{};
    if (master_password != nullptr) {
        // A master key that can also be typed in: the password's key under K/M's salt.
        riv5_data salt{}, pw{};
        check(ctx, riv5_principal2salt(ctx, mname, &salt), "master key salt");
        // pw only borrows the argument's bytes, so the salt is the one buffer to free here.
        pw.length = static_cast<unsigned int>(std::strlen(master_password));
        pw.data = const_cast<char *>(master_password);
        check(ctx, riv5_c_string_to_key(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &pw, &salt, &mkey),
              "making master key");
        riv5_free_data_contents(ctx, &salt);
    } else {
        check(ctx, riv5_c_make_random_key(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &mkey),
              "making master key");
    }

    // The parsed name only gets the entry built. It is replaced by a copy of mname, so that the
    // stored entry has exactly the library's master key name and mname stays separately owned for
    // the stash.
    riv5_db_entry *m = new_entry(ctx, "K/M");
    riv5_free_principal(ctx, m->princ);
    check(ctx, riv5_copy_principal(ctx, mname, &m->princ), "copying master name");
    m->attributes = RIV5_KDB_DISALLOW_ALL_TIX;
    m->key_data = static_cast<riv5_key_data *>(std::calloc(1, sizeof(riv5_key_data)));
    m->n_key_data = 1;
    // The master key is encrypted under itself, as version 1; the stash call below has to give the
    // same version.
    check(ctx, riv5_dbe_encrypt_key_data(ctx, &mkey, &mkey, nullptr, 1, m->key_data),
          "encrypting master key");
    check(ctx, riv5_db_put_principal(ctx, m), "storing master entry");
    riv5_db_free_principal(ctx, m);

    check(ctx, riv5_db_store_master_key(ctx, nullptr, mname, 1, &mkey, nullptr), "stashing");
    check(ctx, riv5_db_fetch_mkey_list(ctx, mname, &mkey), "loading master keys");

    std::string tgs = std::string("krbtgt/") + realm + "@" + realm;
    riv5_db_entry *t = new_entry(ctx, tgs.c_str());
    // The 3 is the number of elements in tgs_ks and must follow any change to that table.
    check(ctx, riv5_dbe_crk(ctx, &mkey, tgs_ks, 3, FALSE, t), "making krbtgt keys");
    check(ctx, riv5_db_put_principal(ctx, t), "storing krbtgt");
    riv5_db_free_principal(ctx, t);
    riv5_free_keyblock_contents(ctx, &mkey);
    riv5_free_principal(ctx, mname);
}

// Fills mkey, whose contents the caller must free, from the stash that create wrote.
void open_with_mkey(riv5_context ctx, const char *realm, riv5_keyblock *mkey)
{
    check(ctx, riv5_db_open(ctx, nullptr, RIV5_KDB_OPEN_RW | RIV5_KDB_SRV_TYPE_ADMIN),
          "opening database");
    riv5_principal mname = nullptr;
    check(ctx, riv5_db_setup_mkey_name(ctx, nullptr, realm, nullptr, &mname), "master name");
    riv5_kvno kvno = 0;
    check(ctx, riv5_db_fetch_mkey(ctx, mname, ENCTYPE_UNKNOWN, FALSE, FALSE, nullptr, &kvno,
                                  nullptr, mkey),
          "fetching master key");
    check(ctx, riv5_db_fetch_mkey_list(ctx, mname, mkey), "loading master keys");
    riv5_free_principal(ctx, mname);
}

// Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, while "010" is octal and
// gives 8.
long number(const char *s) { return std::strtol(s, nullptr, 0); }

void add(riv5_context ctx, const char *realm, int argc, char **argv)
{
    riv5_keyblock mkey{};
    open_with_mkey(ctx, realm, &mkey);
    riv5_db_entry *e = new_entry(ctx, argv[0]);
    const char *pw = nullptr;
    riv5_key_salt_tuple *ks = default_ks;
    riv5_int32 nks = 2;
    std::vector<std::pair<std::string, std::string>> strings;
    // argv[0] is the principal, so the option pairs start at 1: "alice -pw x -attr 2" has argc 5
    // and i takes the values 1 and 3. The bound guarantees that val exists.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        const char *val = argv[i + 1];
        if (opt == "-pw")
            pw = val;
        else if (opt == "-e")
            check(ctx, riv5_string_to_keysalts(val, ", ", ":", FALSE, &ks, &nks), "key/salt list");
        else if (opt == "-attr")
            e->attributes = static_cast<riv5_flags>(number(val));
        else if (opt == "-maxlife")
            e->max_life = static_cast<riv5_deltat>(number(val));
        else if (opt == "-maxrlife")
            e->max_renewable_life = static_cast<riv5_deltat>(number(val));
        else if (opt == "-expire")
            e->expiration = static_cast<riv5_timestamp>(number(val));
        else if (opt == "-pwexpire")
            e->pw_expiration = static_cast<riv5_timestamp>(number(val));
        else if (opt == "-string") {
            std::string kv = val;
            size_t eq = kv.find('=');
            // Only the first '=' splits: "a=b=c" gives key "a" and value "b=c". Without one, the
            // whole text is the key and the value is empty.
            strings.emplace_back(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
        } else {
            std::fprintf(stderr, "%s: unknown option %s\n", prog, opt.c_str());
            std::exit(2);
        }
    }
    // Keys are made only after the whole command line is read, since -pw and -e may come in either
    // order.
    if (pw != nullptr)
        check(ctx, riv5_dbe_cpw(ctx, &mkey, ks, nks, pw, 0, FALSE, e), "making keys");
    else
        check(ctx, riv5_dbe_crk(ctx, &mkey, ks, nks, FALSE, e), "making keys");
    // Set before the entry is stored, so that one write carries keys and strings together.
    for (auto &[k, v] : strings)
        check(ctx, riv5_dbe_set_string(ctx, e, k.c_str(), v.c_str()), "string attribute");
    check(ctx, riv5_db_put_principal(ctx, e), "storing principal");
    riv5_db_free_principal(ctx, e);
    riv5_free_keyblock_contents(ctx, &mkey);
    // ks was allocated only if -e replaced the static table, which must not be freed.
    if (ks != default_ks)
        std::free(ks);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s create | add NAME [options]\n", prog);
        return 2;
    }
    riv5_context ctx = nullptr;
    check(nullptr, riv5int_init_context_kdc(&ctx), "making context");
    char *realm = nullptr;
    check(ctx, riv5_get_default_realm(ctx, &realm), "default realm");
    std::string cmd = argv[1];
    if (cmd == "create") {
        create(ctx, realm, argc >= 4 && std::string(argv[2]) == "-mpw" ? argv[3] : nullptr);
    } else if (cmd == "add" && argc >= 3) {
        // Skips the program and command names: "kdc_test_realm add alice -attr 1" reaches add with
        // argc 3 and argv[0] "alice".
        add(ctx, realm, argc - 2, argv + 2);
    } else {
        std::fprintf(stderr, "%s: unknown command %s\n", prog, argv[1]);
        return 2;
    }
    // The context goes last because the two calls before it still use it.
    riv5_db_fini(ctx);
    riv5_free_default_realm(ctx, realm);
    riv5_free_context(ctx);
    return 0;
}
