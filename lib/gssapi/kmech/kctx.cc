// The Kerberos context's lifetime, sequence window and token-format choice.
#include "kctx.h"

namespace riv5gss {

// ac is freed in the body, while kc, which supplies ctx(), still exists; members are destroyed
// afterwards.
KrbContext::~KrbContext() {
    if (ac)
        riv5_auth_con_free(ctx(), ac);
}

OM_uint32 KrbContext::lifetime() const {
    riv5_timestamp now = 0;
    riv5_timeofday(ctx(), &now);
    // Signed 64-bit arithmetic makes a past end time negative instead of wrapping to a huge
    // lifetime.
    int64_t left = static_cast<int64_t>(endtime) - static_cast<uint32_t>(now);
    return left > 0 ? static_cast<OM_uint32>(left) : 0;
}

bool token_format_for(riv5_enctype e, TokenFormat &out) {
    switch (e) {
    case 17: case 18: case 19: case 20: case 25: case 26:
        out = TokenFormat::kCfx;
        return true;
    case 23:
        out = TokenFormat::kRc4;
        return true;
    case 16:
        out = TokenFormat::kDes3;
        return true;
    default:
        return false;
    }
}

// With expected 5 and seen 1, token 7 slides the window by 3: seen becomes 9 and expected 8. Token
// 6 then has back 1, a clear bit, so it is late but no duplicate.
OM_uint32 SeqWindow::check(uint64_t n, OM_uint32 flags) {
    bool replay = flags & GSS_C_REPLAY_FLAG, sequence = flags & GSS_C_SEQUENCE_FLAG;
    if (!replay && !sequence)
        return 0;
    if (n == expected) {
        seen = (seen << 1) | 1;
        expected++;
        return 0;
    }
    if (n > expected) {
        uint64_t jump = n - expected + 1;  // how far the window slides
        // Shifting a 64-bit value by 64 or more is undefined, so such a jump restarts the window
        // with n alone.
        seen = jump >= 64 ? 1 : (seen << jump) | 1;
        expected = n + 1;
        return sequence ? GSS_S_GAP_TOKEN : 0;
    }
    uint64_t back = expected - 1 - n;
    if (back >= 64)
        return GSS_S_OLD_TOKEN;
    uint64_t bit = uint64_t(1) << back;
    if (seen & bit)
        return GSS_S_DUPLICATE_TOKEN;
    seen |= bit;
    return sequence ? GSS_S_UNSEQ_TOKEN : 0;
}

}  // namespace riv5gss
