// becomeuser: the choice of the principal to authenticate. Without "-n" the program takes the
// principal whose tickets the invoking user already holds and that the target's files accept,
// or else one for which the password will be asked; the choice may tell that nobody can be
// authorized.
#include <errno.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include "becomeuser.h"

namespace becomeuser {

std::string gb_err;

riv5_error_code becomeuser_tgtname(const riv5_data &server, const riv5_data &client,
                                   Principal &out)
{
    riv5_principal p = nullptr;
    riv5_error_code ret = riv5_build_principal_ext(ctx, &p, server.length, server.data, 6, "krbtgt",
                                                   client.length, client.data, 0);
    if (ret == 0)
        out.reset(p);
    return ret;
}

namespace {

using NameList = std::vector<std::string>;

// Keeps the principals of ".k5users" that the file allows for the command.
void filter(LineFile &f, const char *cmd, NameList &list)
{
    NameList kept;
    for (auto &name : list) {
        Authz a;
        bool found = false;
        if (k5users_lookup(f, name, cmd, found, a) != 0)
            continue;
        if (found)
            kept.push_back(std::move(name));
        else if (a.error)
            gb_err = *a.error;
    }
    list = std::move(kept);
}

NameList list_union(const NameList &a, const NameList &b)
{
    NameList out = a;
    for (const auto &n : b) {
        bool seen = false;
        for (const auto &m : a)
            seen = seen || m == n;
        if (!seen)
            out.push_back(n);
    }
    return out;
}

riv5_error_code get_authorized_princ_names(const std::string &luser, const char *cmd,
                                           NameList &out)
{
    out.clear();
    struct passwd *pw = getpwnam(luser.c_str());
    if (pw == nullptr)
        return 0;
    uid_t owner = pw->pw_uid;
    std::unique_ptr<LineFile> login, users;
    if (!open_auth_files(owner, login, users))
        return 0;
    NameList users_list, login_list;
    riv5_error_code ret;
    if (users) {
        ret = get_all_princ_from_file(*users, users_list);
        if (ret)
            return ret;
        rewind_auth_file(*users);
        filter(*users, cmd, users_list);
    }
    if (login) {
        ret = get_all_princ_from_file(*login, login_list);
        if (ret)
            return ret;
    }
    out = cmd != nullptr ? list_union(login_list, users_list) : login_list;
    return 0;
}

riv5_error_code find_ticket(riv5_ccache cc, riv5_const_principal client,
                            riv5_const_principal server, bool &found)
{
    found = false;
    riv5_creds match = {}, out = {};
    match.client = const_cast<riv5_principal>(client);
    match.server = const_cast<riv5_principal>(server);
    riv5_error_code ret = riv5_cc_retrieve_cred(ctx, cc, kMatchFlags, &match, &out);
    if (ret == RIV5_CC_NOTFOUND)
        return 0;
    if (ret)
        return ret;
    ret = check_exp(out.times);
    riv5_free_cred_contents(ctx, &out);
    if (ret == 0)
        found = true;
    return ret == RIV5KRB_AP_ERR_TKT_EXPIRED ? 0 : ret;
}

riv5_error_code find_either_ticket(const SourceCache &src, riv5_const_principal princ,
                                   riv5_const_principal host, bool &found)
{
    found = false;
    if (!src.present)
        return 0;
    riv5_error_code ret = find_ticket(src.cc, princ, host, found);
    if (ret || found)
        return ret;
    Principal tgt;
    ret = becomeuser_tgtname(princ->realm, princ->realm, tgt);
    if (ret)
        return ret;
    return find_ticket(src.cc, princ, tgt.get(), found);
}

bool find_princ_in_list(riv5_const_principal princ, const NameList &list)
{
    char *name = nullptr;
    if (riv5_unparse_name(ctx, princ, &name) != 0)
        return false;
    Unparsed holder(name);
    for (const auto &n : list)
        if (n == name)
            return true;
    return false;
}

riv5_error_code get_closest_principal(const NameList &list, Principal &princ, bool &found)
{
    found = false;
    Principal best;
    for (const auto &n : list) {
        riv5_principal p = nullptr;
        riv5_error_code ret = riv5_parse_name(ctx, n.c_str(), &p);
        if (ret)
            return ret;
        Principal cand(p);
        if (!riv5_realm_compare(ctx, cand.get(), princ.get()) || cand->length < princ->length)
            continue;
        bool prefix = true;
        for (riv5_int32 i = 0; i < princ->length && prefix; i++) {
            const riv5_data &a = princ->data[i], &b = cand->data[i];
            prefix = a.length == b.length && (a.length == 0 || memcmp(a.data, b.data, a.length) == 0);
        }
        if (prefix && (!best || cand->length < best->length))
            best = std::move(cand);
    }
    if (best) {
        princ = std::move(best);
        found = true;
    }
    return 0;
}

riv5_error_code parse_user(const std::string &name, Principal &out)
{
    riv5_principal p = nullptr;
    riv5_error_code ret = riv5_parse_name(ctx, name.c_str(), &p);
    if (ret == 0)
        out.reset(p);
    return ret;
}

riv5_error_code copy_into(riv5_const_principal in, Principal &out)
{
    riv5_principal p = nullptr;
    riv5_error_code ret = riv5_copy_principal(ctx, in, &p);
    if (ret == 0)
        out.reset(p);
    return ret;
}

}  // namespace

riv5_error_code get_best_princ_for_target(uid_t src_uid, uid_t tgt_uid, const std::string &src_user,
                                          const std::string &tgt_user, const SourceCache &src,
                                          const SwitchOptions &opts, const char *cmd,
                                          const char *hostname, Principal &princ,
                                          bool &not_authorized)
{
    not_authorized = false;
    if (opts.princ_given)
        return 0;

    // Candidates in order: the cache's principal, the target name, the invoking user's name.
    Principal cands[3];
    bool marked[3] = {false, false, false};
    riv5_error_code ret;
    if (src.present) {
        riv5_principal p = nullptr;
        ret = riv5_cc_get_principal(ctx, src.cc, &p);
        if (ret)
            return ret;
        cands[0].reset(p);
    }
    if ((ret = parse_user(tgt_user, cands[1])) != 0 || (ret = parse_user(src_user, cands[2])) != 0)
        return ret;

    if (src_uid == 0) {
        const Principal &pick = (tgt_uid != 0 || !cands[0]) ? cands[1] : cands[0];
        return copy_into(pick.get(), princ);
    }
    if (src_uid == tgt_uid)
        return copy_into(cands[0] ? cands[0].get() : cands[1].get(), princ);

    int e = become_euid(tgt_uid);
    if (e)
        return e;

    if (!file_exists(k5login_path) && !file_exists(k5users_path)) {
        if (cmd != nullptr)
            not_authorized = true;
        return copy_into(cands[1].get(), princ);
    }

    NameList list;
    ret = get_authorized_princ_names(tgt_user, cmd, list);
    if (ret)
        return ret;
    if (list.empty()) {
        not_authorized = true;
        return 0;
    }

    riv5_principal hp = nullptr;
    ret = riv5_sname_to_principal(ctx, hostname, nullptr, RIV5_NT_SRV_HST, &hp);
    if (ret)
        return ret;
    Principal host(hp);

    for (int i = 0; i < 3; i++) {
        if (!cands[i] || !find_princ_in_list(cands[i].get(), list))
            continue;
        marked[i] = true;
        bool found = false;
        ret = find_either_ticket(src, cands[i].get(), host.get(), found);
        if (ret)
            return ret;
        if (found)
            return copy_into(cands[i].get(), princ);
    }
    for (const auto &n : list) {
        Principal p;
        if ((ret = parse_user(n, p)) != 0)
            return ret;
        bool found = false;
        ret = find_either_ticket(src, p.get(), host.get(), found);
        if (ret)
            return ret;
        if (found) {
            princ = std::move(p);
            return 0;
        }
    }
    for (int i = 0; i < 3; i++)
        if (marked[i])
            return copy_into(cands[i].get(), princ);
    for (int i = 0; i < 3; i++) {
        if (!cands[i])
            continue;
        Principal copy;
        if ((ret = copy_into(cands[i].get(), copy)) != 0)
            return ret;
        bool found = false;
        ret = get_closest_principal(list, copy, found);
        if (ret)
            return ret;
        if (found) {
            princ = std::move(copy);
            return 0;
        }
    }
    not_authorized = true;
    return 0;
}

}  // namespace becomeuser
