// becomeuser: the target cache. The invoking user's non-expired credentials are copied into a
// new cache file that the target user creates exclusively, all of them or only those of the
// chosen principal; after authorization the cache can be thinned out to that principal.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <riv5int/i18n.h>

#include "becomeuser.h"

namespace becomeuser {

riv5_error_code check_exp(const riv5_ticket_times &times)
{
    riv5_timestamp now;
    riv5_error_code ret = riv5_timeofday(ctx, &now);
    if (ret)
        return ret;
    // Compared as 64-bit values, so that far end times cannot wrap.
    long long passed = static_cast<long long>(now) - static_cast<long long>(times.endtime);
    if (passed > static_cast<long long>(riv5int_get_clockskew(ctx)))
        return RIV5KRB_AP_ERR_TKT_EXPIRED;
    return 0;
}

riv5_error_code get_nonexp_tkts(riv5_ccache cc, CredList &out)
{
    riv5_cc_cursor cur = nullptr;
    riv5_error_code ret = riv5_cc_start_seq_get(ctx, cc, &cur);
    if (ret)
        return ret;
    riv5_creds creds;
    while ((ret = riv5_cc_next_cred(ctx, cc, &cur, &creds)) == 0) {
        riv5_error_code exp = check_exp(creds.times);
        if (exp == 0) {
            riv5_creds *copy = nullptr;
            exp = riv5_copy_creds(ctx, &creds, &copy);
            if (exp == 0)
                out.emplace_back(copy);
        } else if (exp == RIV5KRB_AP_ERR_TKT_EXPIRED) {
            exp = 0;
        }
        riv5_free_cred_contents(ctx, &creds);
        if (exp) {
            riv5_cc_end_seq_get(ctx, cc, &cur);
            return exp;
        }
    }
    if (ret != RIV5_CC_END) {
        riv5_cc_end_seq_get(ctx, cc, &cur);
        return ret;
    }
    return riv5_cc_end_seq_get(ctx, cc, &cur);
}

bool find_princ_in_cred_list(const CredList &list, riv5_const_principal princ)
{
    for (const auto &c : list)
        if (riv5_principal_compare(ctx, c->client, princ))
            return true;
    return false;
}

namespace {

riv5_error_code store_creds(riv5_ccache cc, const CredList &list, riv5_const_principal only,
                            bool &stored)
{
    stored = false;
    for (const auto &c : list) {
        if (only != nullptr && !riv5_principal_compare(ctx, c->client, only))
            continue;
        riv5_error_code ret = riv5_cc_store_cred(ctx, cc, c.get());
        if (ret)
            return ret;
        stored = true;
    }
    return 0;
}

// Makes the cache file as the current effective user: it must not exist in any form, a
// symbolic link included, and is never followed.
riv5_error_code create_exclusive(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EEXIST || errno == ELOOP ? EINVAL : errno;
    close(fd);
    return 0;
}

}  // namespace

riv5_error_code ccache_copy(const SourceCache &src, const std::string &target_name,
                            riv5_const_principal princ, bool restricted, Cache &target,
                            bool &stored)
{
    riv5_ccache raw = nullptr;
    riv5_error_code ret = riv5_cc_resolve(ctx, target_name.c_str(), &raw);
    if (ret) {
        com_err(prog_name, ret, _("resolving ccache %s"), target_name.c_str());
        return ret;
    }
    Cache cc(raw);

    CredList list;
    if (src.present) {
        ret = get_nonexp_tkts(src.cc, list);
        if (ret)
            return ret;
    }
    if (!restricted)
        stored = find_princ_in_cred_list(list, princ);

    std::string path = cache_file_path(target_name);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0)
        return EINVAL;

    int e = become_euid(target_uid);
    if (e)
        return e;
    ret = create_exclusive(path);
    if (ret)
        return ret;
    // From here the file is ours: the caller destroys it on every failing exit.
    target = std::move(cc);
    ret = riv5_cc_initialize(ctx, target.get(), princ);
    if (ret)
        return ret;
    bool some = false;
    ret = store_creds(target.get(), list, restricted ? princ : nullptr, some);
    if (restricted)
        stored = some;
    return ret;
}

riv5_error_code ccache_filter(riv5_ccache cc, riv5_const_principal princ)
{
    if (!file_exists(cache_file_path(riv5_cc_get_name(ctx, cc))))
        return 0;
    CredList list;
    riv5_error_code ret = get_nonexp_tkts(cc, list);
    if (ret)
        return ret;
    riv5_principal own = nullptr;
    ret = riv5_cc_get_principal(ctx, cc, &own);
    if (ret)
        return ret;
    Principal holder(own);
    ret = riv5_cc_initialize(ctx, cc, own);
    if (ret)
        return ret;
    bool stored = false;
    return store_creds(cc, list, princ, stored);
}

}  // namespace becomeuser
