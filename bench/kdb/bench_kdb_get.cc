// get_principal rate of whichever module serves the default realm of RIV5_CONFIG: stores N
// principals (two keys, one tagged-data element each) through the database library, then
// reads each of them back once, and prints the figures. run_ldap_bench.py runs it on a
// directory realm and on an LMDB realm with the same entries.
//
// Usage: bench_kdb_get [count]   (default 2000)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include <riv5/core.h>
#include <riv5/kadm5_admin.h>
#include <riv5/kdb.h>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

riv5_db_entry *make_entry(riv5_context ctx, const std::string &realm, int i)
{
    auto *e = static_cast<riv5_db_entry *>(calloc(1, sizeof(riv5_db_entry)));
    e->len = RIV5_KDB_V1_BASE_LENGTH;
    std::string name = "bench" + std::to_string(i) + "@" + realm;
    riv5_parse_name(ctx, name.c_str(), &e->princ);
    e->max_life = 86400;
    e->attributes = RIV5_KDB_REQUIRES_PRE_AUTH;
    for (int k = 0; k < 2; k++) {
        riv5_dbe_create_key_data(ctx, e);
        riv5_key_data &kd = e->key_data[k];
        kd.key_data_ver = 1;
        kd.key_data_kvno = 1;
        kd.key_data_type[0] = k == 0 ? 18 : 17;
        kd.key_data_length[0] = k == 0 ? 60 : 44;
        kd.key_data_contents[0] = static_cast<riv5_octet *>(malloc(kd.key_data_length[0]));
        memset(kd.key_data_contents[0], i & 0xff, kd.key_data_length[0]);
    }
    riv5_octet when[4] = {1, 2, 3, 4};
    riv5_tl_data t = {nullptr, RIV5_TL_LAST_PWD_CHANGE, 4, when};
    riv5_dbe_update_tl_data(ctx, e, &t);
    return e;
}

}  // namespace

int main(int argc, char **argv)
{
    int n = argc > 1 ? atoi(argv[1]) : 2000;
    if (n <= 0)
        n = 1;
    riv5_context ctx = nullptr;
    char *realm = nullptr;
    if (kadm5_init_riv5_context(&ctx) != 0 || riv5_get_default_realm(ctx, &realm) != 0) {
        fprintf(stderr, "bench_kdb_get: no context or default realm\n");
        return 1;
    }
    riv5_error_code code = riv5_db_open(ctx, nullptr, RIV5_KDB_OPEN_RW | RIV5_KDB_SRV_TYPE_KDC);
    if (code != 0) {
        fprintf(stderr, "bench_kdb_get: open: %s\n", riv5_get_error_message(ctx, code));
        return 1;
    }
    std::vector<riv5_db_entry *> entries;
    for (int i = 0; i < n; i++)
        entries.push_back(make_entry(ctx, realm, i));
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++)
        if ((code = riv5_db_put_principal(ctx, entries[i])) != 0) {
            fprintf(stderr, "bench_kdb_get: put %d: %s\n", i, riv5_get_error_message(ctx, code));
            return 1;
        }
    double put_s = seconds_since(t0);
    t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        riv5_db_entry *e = nullptr;
        if ((code = riv5_db_get_principal(ctx, entries[i]->princ, 0, &e)) != 0) {
            fprintf(stderr, "bench_kdb_get: get %d: %s\n", i, riv5_get_error_message(ctx, code));
            return 1;
        }
        riv5_db_free_principal(ctx, e);
    }
    double get_s = seconds_since(t0);
    printf("%-24s %7d ops %8.3f s %10.0f ops/s\n", "put_principal", n, put_s, n / put_s);
    printf("%-24s %7d ops %8.3f s %10.0f ops/s\n", "get_principal", n, get_s, n / get_s);
    for (riv5_db_entry *e : entries)
        riv5_db_free_principal(ctx, e);
    riv5_free_default_realm(ctx, realm);
    riv5_db_fini(ctx);
    riv5_free_context(ctx);
    return 0;
}
