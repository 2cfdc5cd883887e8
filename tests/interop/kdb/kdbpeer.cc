// kdbpeer DIR: makes DIR/principal (LMDB), DIR/principal.ulog (4 slots, six updates so it has
// wrapped) and DIR/stash, and prints a JSON description of the keys and updates written.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>

#include <riv5/crypto.h>
#include <riv5/kdb.h>
#include <riv5/kdb_log.h>

namespace {

std::string hex(const void *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

// Returns 1 so that main can report a failure and leave with that status in one statement.
int fail(const char *what, riv5_error_code code)
{
    fprintf(stderr, "kdbpeer: %s failed: %d\n", what, code);
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: kdbpeer DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    std::string conf = dir + "/riv5.conf";
    {
        // The inner block closes the stream, so the whole file is on disk before riv5_init_context
        // reads it.
        std::ofstream f(conf);
        f << "[libdefaults]\n default_realm = PEER.TEST\n[dbmodules]\n PEER.TEST = {\n"
          << "  database_name = " << dir << "/principal\n }\n";
    }
    // Must come before the context is created. The last argument, 1, replaces a value inherited
    // from the environment.
    setenv("RIV5_CONFIG", conf.c_str(), 1);
    riv5_context ctx = nullptr;
    riv5_error_code code;
    if ((code = riv5_init_context(&ctx)) != 0)
        return fail("context", code);
    if ((code = riv5_db_create(ctx, nullptr)) != 0)
        return fail("create", code);
    std::string log = dir + "/principal.ulog";
    // The log is mapped and the role set before the first put, so that all six updates of the loop
    // are recorded in these four slots.
    if ((code = ulog_map(ctx, log.c_str(), 4, FKADMINSRV, nullptr)) != 0 ||
        (code = ulog_set_role(ctx, IPROP_MASTER)) != 0)
        return fail("ulog", code);

    riv5_principal mname = nullptr;
    riv5_keyblock mkey = {}, svc = {};
    // The chain stops at the first call that fails, and code then holds that call's error.
    if ((code = riv5_db_setup_mkey_name(ctx, nullptr, "PEER.TEST", nullptr, &mname)) != 0 ||
        (code = riv5_c_make_random_key(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &mkey)) != 0 ||
        (code = riv5_c_make_random_key(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &svc)) != 0)
        return fail("keys", code);
    std::string stash = dir + "/stash";
    // The 3 is the master key's version and must agree with the master_kvno written in the JSON
    // below.
    if ((code = riv5_db_store_master_key(ctx, stash.data(), mname, 3, &mkey, nullptr)) != 0)
        return fail("stash", code);

    std::string updates;
    riv5_key_data last_kd = {};
    for (int i = 1; i <= 6; i++) {
        // The entry is zeroed so that fields not set here are zero or null, and it is on the heap
        // because riv5_db_free_principal releases it.
        auto *e = static_cast<riv5_db_entry *>(calloc(1, sizeof(riv5_db_entry)));
        e->len = RIV5_KDB_V1_BASE_LENGTH;
        std::string name = "user" + std::to_string(i) + "/admin@PEER.TEST";
        riv5_parse_name(ctx, name.c_str(), &e->princ);
        e->attributes = 0x80;
        // Lifetime and key version both follow i, so a reader can tell the entries apart: user2
        // gets 7200 seconds and key version 2.
        e->max_life = 3600 * i;
        riv5_dbe_create_key_data(ctx, e);
        // All six entries hold the same service key, encrypted under the master key. key_data[0]
        // exists because riv5_dbe_create_key_data has just added it.
        if ((code = riv5_dbe_encrypt_key_data(ctx, &mkey, &svc, nullptr, i, &e->key_data[0])) != 0)
            return fail("encrypt", code);
        if ((code = riv5_db_put_principal(ctx, e)) != 0)
            return fail("put", code);
        // Takes over the last entry's key data for the JSON. The slot and the count are cleared so
        // that freeing the entry does not release the buffers last_kd now points to.
        if (i == 6) {
            last_kd = e->key_data[0];
            e->key_data[0] = riv5_key_data{};
            e->n_key_data = 0;
        }
        riv5_db_free_principal(ctx, e);
        // Builds the inside of a JSON array, with a comma before each name but the first.
        updates += std::string(i > 1 ? ", " : "") + "\"" + name + "\"";
    }
    printf("{\"realm\": \"PEER.TEST\", \"master_kvno\": 3, \"master_enctype\": %d,\n"
           " \"master_key\": \"%s\", \"service_key\": \"%s\",\n"
           " \"key_data0\": \"%s\", \"updates\": [%s]}\n",
           mkey.enctype, hex(mkey.contents, mkey.length).c_str(),
           hex(svc.contents, svc.length).c_str(),
           hex(last_kd.key_data_contents[0], last_kd.key_data_length[0]).c_str(),
           updates.c_str());
    // last_kd has owned these buffers since the sixth round, and they are freed only after printf
    // has read them.
    riv5_dbe_free_key_data_contents(ctx, &last_kd);
    riv5_free_keyblock_contents(ctx, &mkey);
    riv5_free_keyblock_contents(ctx, &svc);
    riv5_free_principal(ctx, mname);
    riv5_free_context(ctx);
    return 0;
}
