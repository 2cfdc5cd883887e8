// Put and get rates of the database library's LMDB module for N principals, beside plain LMDB
// puts and gets of the same keys and record bytes (one write transaction per put in both, no
// sync to disk in either, so the figures compare the code paths rather than the disk). Also
// the lockout write of a successful pre-authenticated request (a last-success store, one
// write transaction each) beside a plain LMDB put of a record of that size, and a walk over
// all principals.
//
// Usage: bench_kdb [count]   (default 100000)
#include <lmdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <riv5/kdb.h>

#include "bench_entry.h"

#include "lmdb/codec.h"

namespace {

using bench_kdb::Clock;
using bench_kdb::seconds_since;

void report(const char *what, int n, double secs)
{
    // A zero duration prints a rate of 0 instead of dividing by it. 100000 operations in 0.5 s
    // print as 200000 ops/s.
    printf("%-28s %9d ops %8.3f s %12.0f ops/s\n", what, n, secs, secs > 0 ? n / secs : 0.0);
}

}  // namespace

int main(int argc, char **argv)
{
    int n = argc > 1 ? atoi(argv[1]) : 100000;
    if (n <= 0)
        n = 1;
    char tmpl[] = "/tmp/bench_kdb.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string conf = dir + "/riv5.conf";
    {
        std::ofstream f(conf);
        f << "[libdefaults]\n default_realm = BENCH.REALM\n[dbmodules]\n BENCH.REALM = {\n"
          << "  database_name = " << dir << "/principal\n  nosync = true\n }\n";
    }
    setenv("RIV5_CONFIG", conf.c_str(), 1);
    setenv("RIV5_KDC_PROFILE", (dir + "/none").c_str(), 1);
    riv5_context ctx = nullptr;
    if (riv5_init_context(&ctx) != 0 || riv5_db_create(ctx, nullptr) != 0) {
        fprintf(stderr, "bench_kdb: cannot create the database in %s\n", dir.c_str());
        return 1;
    }

    std::vector<riv5_db_entry *> entries;
    std::vector<std::string> keys;
    std::vector<std::vector<uint8_t>> values;
    for (int i = 0; i < n; i++) {
        entries.push_back(bench_kdb::make_entry(ctx, "user" + std::to_string(i) + "@BENCH.REALM", i));
        char *s = nullptr;
        riv5_unparse_name(ctx, entries.back()->princ, &s);
        keys.emplace_back(s);
        riv5_free_unparsed_name(ctx, s);
        values.emplace_back();
        kdb::lmdb::encode_principal(entries.back(), values.back());
    }

    auto t0 = Clock::now();
    for (int i = 0; i < n; i++)
        if (riv5_db_put_principal(ctx, entries[i]) != 0) {
            fprintf(stderr, "bench_kdb: put %d failed\n", i);
            return 1;
        }
    double put_s = seconds_since(t0);

    t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        riv5_db_entry *e = nullptr;
        if (riv5_db_get_principal(ctx, entries[i]->princ, 0, &e) != 0) {
            fprintf(stderr, "bench_kdb: get %d failed\n", i);
            return 1;
        }
        riv5_db_free_principal(ctx, e);
    }
    double get_s = seconds_since(t0);

    // Lockout writes: each store changes the last-success time, so none is skipped.
    t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        riv5_db_entry *e = entries[i];
        e->last_success = 0;
        riv5_db_audit_as_req(ctx, nullptr, e, nullptr, 1000000 + i, 0);
        if (e->last_success != 1000000 + i) {
            fprintf(stderr, "bench_kdb: lockout write %d failed\n", i);
            return 1;
        }
    }
    double lockout_s = seconds_since(t0);

    int walked = 0;
    t0 = Clock::now();
    auto count = [](riv5_pointer arg, riv5_db_entry *) -> riv5_error_code {
        ++*static_cast<int *>(arg);
        return 0;
    };
    if (riv5_db_iterate(ctx, nullptr, count, &walked, 0) != 0 || walked != n) {
        fprintf(stderr, "bench_kdb: iteration failed\n");
        return 1;
    }
    double iter_s = seconds_since(t0);

    // Plain LMDB: the same keys and values, one transaction per operation.
    std::string raw = dir + "/raw.mdb";
    MDB_env *env = nullptr;
    mdb_env_create(&env);
    mdb_env_set_maxdbs(env, 4);
    mdb_env_set_mapsize(env, size_t(1) << 30);
    if (mdb_env_open(env, raw.c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_NOSYNC, 0600) != 0) {
        fprintf(stderr, "bench_kdb: cannot open %s\n", raw.c_str());
        return 1;
    }
    MDB_txn *txn = nullptr;
    MDB_dbi dbi;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, "principal", MDB_CREATE, &dbi);
    mdb_txn_commit(txn);
    t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        mdb_txn_begin(env, nullptr, 0, &txn);
        MDB_val k{keys[i].size(), keys[i].data()}, v{values[i].size(), values[i].data()};
        mdb_put(txn, dbi, &k, &v, 0);
        mdb_txn_commit(txn);
    }
    double raw_put_s = seconds_since(t0);
    size_t bytes = 0;
    t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
        MDB_val k{keys[i].size(), keys[i].data()}, v;
        if (mdb_get(txn, dbi, &k, &v) == 0)
            bytes += v.mv_size;
        mdb_txn_abort(txn);
    }
    double raw_get_s = seconds_since(t0);
    MDB_dbi ldbi;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, "lockout", MDB_CREATE, &ldbi);
    mdb_txn_commit(txn);
    t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        uint8_t rec[12] = {};
        memcpy(rec, &i, sizeof(i));
        mdb_txn_begin(env, nullptr, 0, &txn);
        MDB_val k{keys[i].size(), keys[i].data()}, v{sizeof(rec), rec};
        mdb_put(txn, ldbi, &k, &v, 0);
        mdb_txn_commit(txn);
    }
    double raw_lockout_s = seconds_since(t0);
    mdb_env_close(env);

    printf("database library, LMDB module, %d principals (record %zu bytes)\n", n,
           values.empty() ? size_t(0) : values[0].size());
    report("module put", n, put_s);
    report("module get", n, get_s);
    report("raw LMDB put", n, raw_put_s);
    report("raw LMDB get", n, raw_get_s);
    report("module lockout write", n, lockout_s);
    report("raw LMDB 12-byte put", n, raw_lockout_s);
    report("module iterate", n, iter_s);
    if (bytes == 0)
        printf("(raw gets found nothing)\n");

    for (riv5_db_entry *e : entries)
        riv5_db_free_principal(ctx, e);
    riv5_db_fini(ctx);
    riv5_free_context(ctx);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        return 1;
    return 0;
}
