// The process-wide context of the database keytab "KDB:".
#include <mutex>

#include "kdb_int.h"

namespace kdb {

namespace {
std::mutex kt_lock;
riv5_context kt_context = nullptr;
}  // namespace

riv5_context ktkdb_context()
{
    std::lock_guard<std::mutex> g(kt_lock);
    return kt_context;
}

// Called when a context's database handle goes away.
void ktkdb_forget(riv5_context ctx)
{
    std::lock_guard<std::mutex> g(kt_lock);
    if (kt_context == ctx)
        kt_context = nullptr;
}

}  // namespace kdb

extern "C" riv5_error_code riv5_ktkdb_set_context(riv5_context ctx)
{
    std::lock_guard<std::mutex> g(kdb::kt_lock);
    kdb::kt_context = ctx;
    return 0;
}
