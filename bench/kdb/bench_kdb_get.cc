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

#include "bench_entry.h"

using bench_kdb::Clock;
using bench_kdb::seconds_since;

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
        entries.push_back(bench_kdb::make_entry(ctx, "bench" + std::to_string(i) + "@" + realm, i));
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
