// Feeds arbitrary datagrams to the KDC's dispatch: the lookaside cache, message-type choice, the
// AS and TGS roads with policy and pre-authentication, reply and error building, over a stub
// database. The clock stands still at kFixedTime for every input, so the seeds of valid
// requests (made by make_seeds.py with that time in their timestamps, authenticators and
// tickets) stay within the clock skew however long the run lasts, and a saved input replays
// as it ran.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

#include <riv5/core.h>

#include "fuzz_input.h"
#include "kdc_preauth.h"
#include "kdc_util.h"
#include "lookaside.h"
#include "stub_db.h"

// Drives the KDC's request dispatch in process, one fuzzer input at a time. The first input
// triggers a one-time setup of a single realm and the server handle, which later inputs share.
// Each input is then wrapped as a request from a fixed loopback address and handed to dispatch,
// and the answer arrives through a callback that frees it. The lookaside cache is released after
// each request.
kdc_handle shandle;
const char *kdc_progname = "fuzz_kdc_dispatch";
int time_offset = 0;
int max_dgram_reply_size = 1500;

void kdc_err(riv5_context, riv5_error_code, const char *, ...) {}

riv5_context get_context(loop_handle handle)
{
    return static_cast<kdc_handle *>(handle)->kdc_err_context;
}

namespace {

// 2026-01-01 00:00:00 UTC, the time make_seeds.py writes into the seeds.
constexpr riv5_timestamp kFixedTime = 1767225600;

realm_data realm;
realm_data *realms[1] = {&realm};
int answered = 0;

riv5_error_code fixed_clock(riv5_context ctx, riv5_timestamp *now)
{
    return riv5_timeofday(ctx, now);
}

void respond(void *, riv5_error_code, riv5_data *reply)
{
    answered++;
    riv5_free_data(nullptr, reply);
}

void setup()
{
    stub_realm_setup(&realm, &shandle, realms);
    riv5_context ctx = realm.realm_context;
    kdc_lookaside_setup(0x5eed, fixed_clock);
    load_preauth_plugins(&shandle, ctx, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte chooses the transport; the rest is the request.
    uint8_t transport = 0;
    riv5_data pkt{};
    if (!fuzz_input<setup>(data, size, &transport, &pkt))
        return 0;
    const int is_tcp = transport & 1;

    unsigned char addr[4] = {127, 0, 0, 1};
    riv5_address a{};
    a.addrtype = ADDRTYPE_INET;
    a.length = 4;
    a.contents = addr;
    riv5_fulladdr from{&a, htons(5000)};

    // The contexts' clocks read kFixedTime (plus the microseconds this input takes).
    riv5_set_real_time(realm.realm_context, kFixedTime, 0);
    if (shandle.kdc_err_context != realm.realm_context)
        riv5_set_real_time(shandle.kdc_err_context, kFixedTime, 0);
    dispatch(&shandle, nullptr, &from, &pkt, is_tcp, nullptr, respond, nullptr);
    kdc_free_lookaside(realm.realm_context);
    return 0;
}
