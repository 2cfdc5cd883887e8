// bench_kdc_realm USERS SERVICES: makes the benchmark realm's database for the default realm of
// the configuration: a random master key K/M stashed in the realm's key_stash_file, krbtgt/REALM
// with a random key, USERS users and SERVICES services whose keys the load generator derives
// from their names (bench_keys.h). Every principal is stored through the database library in
// one process, which takes seconds for ten thousand principals.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <riv5/core.h>
#include <riv5/crypto.h>
#include <riv5/kdb.h>

#include "bench_keys.h"

namespace {

const char *prog = "bench_kdc_realm";

// Exits at once with status 1 and frees nothing, so entries stored before the failure stay in the
// database. With a null `ctx`, as when making the context itself fails, the text comes from
// strerror instead of the library.
[[noreturn]] void die(riv5_context ctx, riv5_error_code code, const char *what)
{
    std::fprintf(stderr, "%s: %s: %s\n", prog, what,
                 ctx != nullptr ? riv5_get_error_message(ctx, code) : std::strerror(code));
    std::exit(1);
}

void check(riv5_context ctx, riv5_error_code code, const char *what)
{
    if (code != 0)
        die(ctx, code, what);
}

// The zeroed entry belongs to the caller until put_with_key stores and frees it. The lives are in
// seconds: 86400 is one day, 604800 is seven.
riv5_db_entry *new_entry(riv5_context ctx, const std::string &name, const char *realm)
{
    auto *e = static_cast<riv5_db_entry *>(std::calloc(1, sizeof(riv5_db_entry)));
    if (e == nullptr)
        die(ctx, ENOMEM, "allocating entry");
    e->len = 38;
    e->max_life = 86400;
    e->max_renewable_life = 604800;
    std::string full = name + "@" + realm;
    check(ctx, riv5_parse_name(ctx, full.c_str(), &e->princ), "parsing name");
    return e;
}

// Stores `e` with the single key `key` (version 1) under the master key.
void put_with_key(riv5_context ctx, const riv5_keyblock *mkey, riv5_db_entry *e,
                  const riv5_keyblock *key)
{
    e->key_data = static_cast<riv5_key_data *>(std::calloc(1, sizeof(riv5_key_data)));
    if (e->key_data == nullptr)
        die(ctx, ENOMEM, "allocating key data");
    e->n_key_data = 1;
    check(ctx, riv5_dbe_encrypt_key_data(ctx, mkey, key, nullptr, 1, e->key_data),
          "encrypting key");
    check(ctx, riv5_db_put_principal(ctx, e), "storing principal");
    // The entry goes with its principal and key data, so callers must not use `e` after this
    // function returns.
    riv5_db_free_principal(ctx, e);
}

// `name` goes into the key hash without the realm but into the principal with it. Client::user_key
// hashes the same bare name, which is what makes its key match the one stored here.
void put_known(riv5_context ctx, const riv5_keyblock *mkey, const std::string &name,
               const char *realm, riv5_flags attributes)
{
    riv5_db_entry *e = new_entry(ctx, name, realm);
    e->attributes = attributes;
    riv5_keyblock key{};
    check(ctx, bench::known_key(ctx, name, &key), "deriving key");
    put_with_key(ctx, mkey, e, &key);
    riv5_free_keyblock_contents(ctx, &key);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s USERS SERVICES\n", prog);
        return 2;
    }
    const unsigned users = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
    const unsigned services = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    auto start = std::chrono::steady_clock::now();

    riv5_context ctx = nullptr;
    check(nullptr, riv5int_init_context_kdc(&ctx), "making context");
    char *realm = nullptr;
    check(ctx, riv5_get_default_realm(ctx, &realm), "default realm");
    check(ctx, riv5_db_create(ctx, nullptr), "creating database");

    riv5_principal mname = nullptr;
    check(ctx, riv5_db_setup_mkey_name(ctx, nullptr, realm, nullptr, &mname), "master name");
    riv5_keyblock mkey{};
    check(ctx, riv5_c_make_random_key(ctx, bench::key_enctype, &mkey), "making master key");

    riv5_db_entry *m = new_entry(ctx, "K/M", realm);
    // Swaps the parsed name for the one the library set up, so the entry, the stash and the master
    // key list below go by the same principal. The old name is freed first because the copy
    // overwrites the pointer.
    riv5_free_principal(ctx, m->princ);
    check(ctx, riv5_copy_principal(ctx, mname, &m->princ), "copying master name");
    m->attributes = RIV5_KDB_DISALLOW_ALL_TIX;
    // The master key is encrypted under itself. K/M has to be in the database before the master
    // key list is loaded, and the version 1 given to the stash call is the one put_with_key gave
    // this entry.
    put_with_key(ctx, &mkey, m, &mkey);
    check(ctx, riv5_db_store_master_key(ctx, nullptr, mname, 1, &mkey, nullptr), "stashing");
    check(ctx, riv5_db_fetch_mkey_list(ctx, mname, &mkey), "loading master keys");

    // This key can be random because the load generator passes the ticket on without opening it.
    riv5_db_entry *t = new_entry(ctx, std::string("krbtgt/") + realm, realm);
    riv5_keyblock tgskey{};
    check(ctx, riv5_c_make_random_key(ctx, bench::key_enctype, &tgskey), "making krbtgt key");
    put_with_key(ctx, &mkey, t, &tgskey);
    riv5_free_keyblock_contents(ctx, &tgskey);

    // With USERS 3 this stores bench00000 to bench00002, of which bench00001 alone requires
    // pre-authentication.
    for (unsigned i = 0; i < users; i++)
        put_known(ctx, &mkey, bench::user_name(i), realm,
                  bench::user_needs_preauth(i) ? RIV5_KDB_REQUIRES_PRE_AUTH : 0);
    for (unsigned i = 0; i < services; i++)
        put_known(ctx, &mkey, bench::service_name(i), realm, 0);

    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("realm %s: %u users, %u services, made in %.1f s\n", realm, users, services, secs);

    // `mkey` is needed until the last entry is stored. The context goes last because the other
    // frees take it.
    riv5_free_keyblock_contents(ctx, &mkey);
    riv5_free_principal(ctx, mname);
    riv5_db_fini(ctx);
    riv5_free_default_realm(ctx, realm);
    riv5_free_context(ctx);
    return 0;
}
