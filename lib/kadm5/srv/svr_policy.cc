// Policies: create, modify, delete, read and list, with their value checks.
#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "riv5int/tldata.h"
#include "server_int.h"

using namespace kadm5srv;

namespace {

// Keeps password and ticket policies in the database and checks their values before they are
// written. A new policy is built from defaults and a changed one from the stored record; merge
// then lays the fields named in the mask over it, check_values judges the result as a whole, and
// to_db turns it into the database form. Reads go the other way through policy_to_ent, which makes
// deep copies that kadm5_free_policy_ent releases. The public calls check the handle first and run
// the database work inside guard. This mask holds the fields a caller may set, shared by create
// and modify.
constexpr long kSettable = KADM5_PW_MAX_LIFE | KADM5_PW_MIN_LIFE | KADM5_PW_MIN_LENGTH |
                           KADM5_PW_MIN_CLASSES | KADM5_PW_HISTORY_NUM | KADM5_PW_MAX_FAILURE |
                           KADM5_PW_FAILURE_COUNT_INTERVAL | KADM5_PW_LOCKOUT_DURATION |
                           KADM5_POLICY_ATTRIBUTES | KADM5_POLICY_MAX_LIFE |
                           KADM5_POLICY_MAX_RLIFE | KADM5_POLICY_ALLOWED_KEYSALTS |
                           KADM5_POLICY_TL_DATA;

// Accepts 1 to 1023 bytes with no white space or control characters. Create, modify and delete
// apply it, while kadm5_get_policy only refuses a null name.
bool valid_name(const char *name) {
    if (name == nullptr) return false;
    size_t n = strlen(name);
    if (n == 0 || n > 1023) return false;
    for (size_t i = 0; i < n; i++) {
        // isspace and iscntrl are defined only for unsigned char values and EOF, so a byte above
        // 127 must not reach them as a negative char.
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (isspace(c) || iscntrl(c)) return false;
    }
    return true;
}

// Values of a (merged) record against the rules.
kadm5_ret_t check_values(const kadm5_policy_ent_rec &p) {
    // Zero passes here, so only negative times are refused.
    if (p.pw_min_life < 0 || p.pw_max_life < 0 || p.pw_failcnt_interval < 0 ||
        p.pw_lockout_duration < 0 || p.max_life < 0 || p.max_renewable_life < 0)
        return EINVAL;
    if (p.pw_min_classes < 1 || p.pw_min_classes > 5) return KADM5_BAD_CLASS;
    if (p.pw_min_length < 1) return KADM5_BAD_LENGTH;
    if (p.pw_history_num < 1) return KADM5_BAD_HISTORY;
    // A maximum life of 0 means no limit, so a minimum of 10 passes with a maximum of 0 but fails
    // with a maximum of 5.
    if (p.pw_max_life != 0 && p.pw_min_life > p.pw_max_life) return KADM5_BAD_MIN_PASS_LIFE;
    // to_db narrows these fields to 32 bits. Without this test 4294967296 would be stored as 0.
    // The class count needs no such test, being at most 5 by now.
    if (p.pw_min_life > UINT32_MAX || p.pw_max_life > UINT32_MAX || p.pw_min_length > UINT32_MAX ||
        p.pw_history_num > UINT32_MAX)
        return EINVAL;
    // The list is parsed only to learn whether it is well formed; the text itself is what gets
    // stored. A null list is accepted.
    if (p.allowed_keysalts != nullptr) {
        if (strlen(p.allowed_keysalts) > 512) return KADM5_BAD_KEYSALTS;
        riv5_key_salt_tuple *ks = nullptr;
        riv5_int32 n = 0;
        riv5_error_code ret = riv5_string_to_keysalts(p.allowed_keysalts, ",", ":.-", TRUE, &ks, &n);
        free(ks);
        if (ret != 0) return KADM5_BAD_KEYSALTS;
    }
    return 0;
}

// Copies the fields of mask from src into dst.
void merge(kadm5_policy_ent_rec *dst, const kadm5_policy_ent_rec &src, long mask) {
    // Plain values only. The key-salt string and the tl-data list are pointers whose ownership
    // differs between create and modify, so each of them handles those itself.
    if (mask & KADM5_PW_MAX_LIFE) dst->pw_max_life = src.pw_max_life;
    if (mask & KADM5_PW_MIN_LIFE) dst->pw_min_life = src.pw_min_life;
    if (mask & KADM5_PW_MIN_LENGTH) dst->pw_min_length = src.pw_min_length;
    if (mask & KADM5_PW_MIN_CLASSES) dst->pw_min_classes = src.pw_min_classes;
    if (mask & KADM5_PW_HISTORY_NUM) dst->pw_history_num = src.pw_history_num;
    if (mask & KADM5_PW_MAX_FAILURE) dst->pw_max_fail = src.pw_max_fail;
    if (mask & KADM5_PW_FAILURE_COUNT_INTERVAL) dst->pw_failcnt_interval = src.pw_failcnt_interval;
    if (mask & KADM5_PW_LOCKOUT_DURATION) dst->pw_lockout_duration = src.pw_lockout_duration;
    if (mask & KADM5_POLICY_ATTRIBUTES) dst->attributes = src.attributes;
    if (mask & KADM5_POLICY_MAX_LIFE) dst->max_life = src.max_life;
    if (mask & KADM5_POLICY_MAX_RLIFE) dst->max_renewable_life = src.max_renewable_life;
}

// The database record of an administration record (strings borrowed, not copied).
riv5_db_policy to_db(const kadm5_policy_ent_rec &p) {
    // The result is usable only while p's strings and tl-data live, so both callers keep p until
    // the database call has returned. It must not be given to riv5_db_free_policy, which would
    // free memory it does not own.
    riv5_db_policy d{};
    d.name = p.policy;
    d.pw_min_life = static_cast<riv5_ui_4>(p.pw_min_life);
    d.pw_max_life = static_cast<riv5_ui_4>(p.pw_max_life);
    d.pw_min_length = static_cast<riv5_ui_4>(p.pw_min_length);
    d.pw_min_classes = static_cast<riv5_ui_4>(p.pw_min_classes);
    d.pw_history_num = static_cast<riv5_ui_4>(p.pw_history_num);
    d.policy_refcnt = static_cast<riv5_ui_4>(p.policy_refcnt);
    d.pw_max_fail = p.pw_max_fail;
    d.pw_failcnt_interval = p.pw_failcnt_interval;
    d.pw_lockout_duration = p.pw_lockout_duration;
    d.attributes = static_cast<riv5_ui_4>(p.attributes);
    d.max_life = p.max_life;
    d.max_renewable_life = p.max_renewable_life;
    d.allowed_keysalts = p.allowed_keysalts;
    d.n_tl_data = p.n_tl_data;
    d.tl_data = p.tl_data;
    return d;
}

// Owns a policy record and its contents, so each early return in modify releases them. The record
// starts zeroed, which lets the destructor run before anything has been filled in. Pointers stored
// in r must be heap memory that belongs to it.
struct PolicyEnt {
    kadm5_policy_ent_rec r{};
    ~PolicyEnt() { kadm5_free_policy_ent(nullptr, &r); }
};

kadm5_ret_t create(kadm5_server_handle_t h, kadm5_policy_ent_t ent, long mask) {
    if (ent == nullptr) return EINVAL;
    // The name bit is required, the reference count can't be set from outside, and a bit outside
    // kSettable fails the whole call instead of being ignored.
    if (!(mask & KADM5_POLICY) || (mask & KADM5_REF_COUNT) || (mask & ~(kSettable | KADM5_POLICY)))
        return KADM5_BAD_MASK;
    if (!valid_name(ent->policy)) return KADM5_BAD_POLICY;
    riv5_db_policy *old = nullptr;
    kadm5_ret_t ret = get_db_policy(h, ent->policy, &old);
    if (ret == 0) {
        riv5_db_free_policy(h->context, old);
        return KADM5_DUP;
    }
    // Only "unknown policy" lets the creation go on; another lookup error is returned, because it
    // does not prove that the name is free.
    if (ret != KADM5_UNK_POLICY) return ret;
    // A plain record, not a PolicyEnt: its name, key-salt list and tl-data still belong to the
    // caller and must not be freed here.
    kadm5_policy_ent_rec rec{};
    rec.policy = ent->policy;
    // The lowest values check_values accepts, so a policy created with just a name is valid.
    // Fields left at zero pass as well.
    rec.pw_min_length = 1;
    rec.pw_min_classes = 1;
    rec.pw_history_num = 1;
    merge(&rec, *ent, mask);
    if (mask & KADM5_POLICY_ALLOWED_KEYSALTS) rec.allowed_keysalts = ent->allowed_keysalts;
    if (mask & KADM5_POLICY_TL_DATA) {
        rec.tl_data = ent->tl_data;
        rec.n_tl_data = ent->n_tl_data;
    }
    if ((ret = check_values(rec)) != 0) return ret;
    riv5_db_policy d = to_db(rec);
    return riv5_db_create_policy(h->context, &d);
}

kadm5_ret_t modify(kadm5_server_handle_t h, kadm5_policy_ent_t ent, long mask) {
    if (ent == nullptr) return EINVAL;
    // The name in ent only selects the policy, so its bit is refused here although create demands
    // it.
    if ((mask & KADM5_POLICY) || (mask & KADM5_REF_COUNT) || (mask & ~kSettable)) return KADM5_BAD_MASK;
    if (!valid_name(ent->policy)) return KADM5_BAD_POLICY;
    riv5_db_policy *dp = nullptr;
    kadm5_ret_t ret = get_db_policy(h, ent->policy, &dp);
    if (ret != 0) return ret;
    PolicyEnt cur;
    ret = policy_to_ent(dp, &cur.r);
    // Freed before ret is looked at, so both outcomes release it. The copy in cur shares no memory
    // with dp, and a half-made copy is left to cur's destructor.
    riv5_db_free_policy(h->context, dp);
    if (ret != 0) return ret;
    // Checking the merged record catches conflicts with stored values: with a stored maximum life
    // of 100, a change that sets only the minimum to 200 fails with KADM5_BAD_MIN_PASS_LIFE.
    merge(&cur.r, *ent, mask);
    if (mask & KADM5_POLICY_ALLOWED_KEYSALTS) {
        // The old list belongs to cur, so it is freed and replaced by a copy, never by the
        // caller's pointer, which the destructor would then free. A null list in ent clears the
        // setting.
        free(cur.r.allowed_keysalts);
        cur.r.allowed_keysalts = nullptr;
        if (ent->allowed_keysalts != nullptr) {
            cur.r.allowed_keysalts = strdup(ent->allowed_keysalts);
            if (cur.r.allowed_keysalts == nullptr) return ENOMEM;
        }
    }
    if ((ret = check_values(cur.r)) != 0) return ret;
    riv5_db_policy d = to_db(cur.r);
    // The caller's list is put into d alone. cur keeps its own list and frees that one, so the
    // caller's tl-data stays untouched.
    if (mask & KADM5_POLICY_TL_DATA) {
        d.tl_data = ent->tl_data;
        d.n_tl_data = ent->n_tl_data;
    }
    return riv5_db_put_policy(h->context, &d);
}

// Carries the pattern into the database iteration and collects the matching names.
struct ListState {
    std::string glob;
    std::vector<std::string> names;
};

riv5_error_code list_one(riv5_pointer arg, riv5_db_policy *p) {
    auto *st = static_cast<ListState *>(arg);
    // The database library calls this function back, so an exception must not leave it; running
    // out of memory becomes an error code instead.
    try {
        if (p->name != nullptr && fnmatch(st->glob.c_str(), p->name, 0) == 0) st->names.emplace_back(p->name);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    return 0;
}

}  // namespace

namespace kadm5srv {

kadm5_ret_t policy_to_ent(const riv5_db_policy *p, kadm5_policy_ent_t ent) {
    memset(ent, 0, sizeof(*ent));
    ent->policy = strdup(p->name != nullptr ? p->name : "");
    if (ent->policy == nullptr) return ENOMEM;
    ent->pw_min_life = p->pw_min_life;
    ent->pw_max_life = p->pw_max_life;
    ent->pw_min_length = p->pw_min_length;
    ent->pw_min_classes = p->pw_min_classes;
    ent->pw_history_num = p->pw_history_num;
    ent->policy_refcnt = p->policy_refcnt;
    ent->pw_max_fail = p->pw_max_fail;
    ent->pw_failcnt_interval = p->pw_failcnt_interval;
    ent->pw_lockout_duration = p->pw_lockout_duration;
    ent->attributes = static_cast<riv5_flags>(p->attributes);
    ent->max_life = p->max_life;
    ent->max_renewable_life = p->max_renewable_life;
    if (p->allowed_keysalts != nullptr) {
        ent->allowed_keysalts = strdup(p->allowed_keysalts);
        if (ent->allowed_keysalts == nullptr) return ENOMEM;
    }
    riv5int::TlListBuilder list(&ent->tl_data);
    for (const riv5_tl_data *t = p->tl_data; t != nullptr; t = t->tl_data_next) {
        if (!list.append(t->tl_data_type, t->tl_data_contents, t->tl_data_length)) return ENOMEM;
        ent->n_tl_data++;
    }
    return 0;
}

}  // namespace kadm5srv

extern "C" {

kadm5_ret_t kadm5_create_policy(void *server_handle, kadm5_policy_ent_t ent, long mask) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    return locked(h, [&] { return create(h, ent, mask); });
}

kadm5_ret_t kadm5_modify_policy(void *server_handle, kadm5_policy_ent_t ent, long mask) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    return locked(h, [&] { return modify(h, ent, mask); });
}

kadm5_ret_t kadm5_delete_policy(void *server_handle, kadm5_policy_t name) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    if (!valid_name(name)) return KADM5_BAD_POLICY;
    return locked(h, [&]() -> kadm5_ret_t {
        riv5_db_policy *p = nullptr;
        kadm5_ret_t r = get_db_policy(h, name, &p);
        if (r != 0) return r;
        bool in_use = p->policy_refcnt > 0;
        riv5_db_free_policy(h->context, p);
        if (in_use) return KADM5_POLICY_REF;
        return riv5_db_delete_policy(h->context, name);
    });
}

kadm5_ret_t kadm5_get_policy(void *server_handle, kadm5_policy_t name, kadm5_policy_ent_t ent) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    if (name == nullptr) return KADM5_BAD_POLICY;
    if (ent == nullptr) return EINVAL;
    return run(h, [&]() -> kadm5_ret_t {
        riv5_db_policy *p = nullptr;
        kadm5_ret_t r = get_db_policy(h, name, &p);
        if (r != 0) return r;
        r = policy_to_ent(p, ent);
        riv5_db_free_policy(h->context, p);
        if (r != 0) kadm5_free_policy_ent(server_handle, ent);
        return r;
    });
}

kadm5_ret_t kadm5_get_policies(void *server_handle, char *exp, char ***pols, int *count) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    if (pols == nullptr || count == nullptr) return EINVAL;
    *pols = nullptr;
    *count = 0;
    return run(h, [&]() -> kadm5_ret_t {
        ListState st{exp != nullptr ? exp : "*", {}};
        kadm5_ret_t r = riv5_db_iter_policy(h->context, nullptr, list_one, &st);
        if (r != 0) return r;
        std::sort(st.names.begin(), st.names.end());
        char **arr = static_cast<char **>(calloc(st.names.size() + 1, sizeof(char *)));
        if (arr == nullptr) return ENOMEM;
        for (size_t i = 0; i < st.names.size(); i++) {
            arr[i] = strdup(st.names[i].c_str());
            if (arr[i] == nullptr) {
                kadm5_free_name_list(nullptr, arr, static_cast<int>(i));
                return ENOMEM;
            }
        }
        *pols = arr;
        *count = static_cast<int>(st.names.size());
        return 0;
    });
}


}  // extern "C"
