// Shared pieces of the database benchmarks: a monotonic timer and the principal record both
// of them store (two keys, one tagged-data element).
#pragma once

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>

#include <riv5/kdb.h>

namespace bench_kdb {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A principal record named NAME with an AES-256 and an AES-128 key whose bytes are all FILL,
// and a last-password-change element.
inline riv5_db_entry *make_entry(riv5_context ctx, const std::string &name, int fill)
{
    auto *e = static_cast<riv5_db_entry *>(calloc(1, sizeof(riv5_db_entry)));
    e->len = RIV5_KDB_V1_BASE_LENGTH;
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
        memset(kd.key_data_contents[0], fill & 0xff, kd.key_data_length[0]);
    }
    riv5_octet when[4] = {1, 2, 3, 4};
    riv5_tl_data t = {nullptr, RIV5_TL_LAST_PWD_CHANGE, 4, when};
    riv5_dbe_update_tl_data(ctx, e, &t);
    return e;
}

}  // namespace bench_kdb
