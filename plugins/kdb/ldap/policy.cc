// Password policies (the library's policy operations) and ticket policies (dirstoretool's),
// both objects "cn=<name>,<realm DN>".
#include "ldap_int.h"

namespace kdbldap {

namespace {

constexpr size_t kMaxPolicyName = 511;

// The unsigned 32-bit fields of a password policy and their attributes.
struct PwField {
    const char *type;
    riv5_ui_4 riv5_db_policy::*field;
};
const PwField kPwFields[] = {
    {"riv5PwMinLife", &riv5_db_policy::pw_min_life},
    {"riv5PwMaxLife", &riv5_db_policy::pw_max_life},
    {"riv5PwMinLength", &riv5_db_policy::pw_min_length},
    {"riv5PwMinClasses", &riv5_db_policy::pw_min_classes},
    {"riv5PwHistoryNum", &riv5_db_policy::pw_history_num},
    {"riv5PolicyRefCount", &riv5_db_policy::policy_refcnt},
    {"riv5PwMaxFail", &riv5_db_policy::pw_max_fail},
    {"riv5PolicyAttributes", &riv5_db_policy::attributes},
};
struct PwDelta {
    const char *type;
    riv5_deltat riv5_db_policy::*field;
};
const PwDelta kPwDeltas[] = {
    {"riv5PwFailCountInterval", &riv5_db_policy::pw_failcnt_interval},
    {"riv5PwLockoutDuration", &riv5_db_policy::pw_lockout_duration},
    {attr::max_life, &riv5_db_policy::max_life},
    {attr::max_rlife, &riv5_db_policy::max_renewable_life},
};
constexpr const char *kKeysalts = "riv5AllowedKeysalts";

riv5_error_code check_name(riv5_context ctx, const char *name)
{
    return riv5int_kdb_check_policy_name(ctx, name, kMaxPolicyName);
}

riv5_error_code policy_dn(riv5_context ctx, riv5_ldap_context *lctx, const char *name,
                          std::string &out)
{
    std::string rdn;
    riv5_error_code code = realm_dn(ctx, lctx, rdn);
    if (code != 0)
        return code;
    out = "cn=" + dn_escape(name) + "," + rdn;
    return 0;
}

std::vector<std::string> pw_attrs_list()
{
    std::vector<std::string> a{"cn", kKeysalts, attr::tl_data};
    for (const PwField &f : kPwFields)
        a.emplace_back(f.type);
    for (const PwDelta &f : kPwDeltas)
        a.emplace_back(f.type);
    return a;
}

riv5_error_code decode_pw_policy(LDAP *ld, LDAPMessage *m, const std::string &name,
                                 riv5_db_policy **out)
{
    auto *p = static_cast<riv5_db_policy *>(calloc(1, sizeof(riv5_db_policy)));
    if (p == nullptr)
        return ENOMEM;
    std::unique_ptr<riv5_db_policy, void (*)(riv5_db_policy *)> hold(
        p, [](riv5_db_policy *x) { riv5_db_free_policy(nullptr, x); });
    if ((p->name = dup_string(name)) == nullptr)
        return ENOMEM;
    std::string v;
    int32_t n;
    for (const PwField &f : kPwFields) {
        if (!first_value(ld, m, f.type, v))
            continue;
        if (!parse_int(v, n))
            return RIV5_LDAP_BAD_ATTRIBUTE;
        p->*f.field = static_cast<riv5_ui_4>(n);
    }
    for (const PwDelta &f : kPwDeltas) {
        if (!first_value(ld, m, f.type, v))
            continue;
        if (!parse_int(v, n))
            return RIV5_LDAP_BAD_ATTRIBUTE;
        p->*f.field = n;
    }
    if (first_value(ld, m, kKeysalts, v) && (p->allowed_keysalts = dup_string(v)) == nullptr)
        return ENOMEM;
    riv5_error_code code = read_tl_list(values_of(ld, m, attr::tl_data), &p->tl_data, p->n_tl_data);
    if (code != 0)
        return code;
    *out = hold.release();
    return 0;
}

void pw_policy_mods(const riv5_db_policy *p, int op, Mods &m)
{
    for (const PwField &f : kPwFields)
        m.add(op, f.type, int_value(static_cast<int32_t>(p->*f.field)));
    for (const PwDelta &f : kPwDeltas)
        m.add(op, f.type, int_value(p->*f.field));
    if (p->allowed_keysalts != nullptr && *p->allowed_keysalts != '\0')
        m.add(op, kKeysalts, std::string(p->allowed_keysalts));
    else if (op == LDAP_MOD_REPLACE)
        m.add(op, kKeysalts, std::vector<std::string>{});
    std::vector<std::string> tls;
    uint16_t pos = 0;
    for (const riv5_tl_data *t = p->tl_data; t != nullptr; t = t->tl_data_next)
        tls.push_back(tl_data_value(pos++, *t));
    if (!tls.empty() || op == LDAP_MOD_REPLACE)
        m.add(op, attr::tl_data, tls);
}

// Whether dn holds an object of class cls (false also when it does not exist).
riv5_error_code object_is(riv5_context ctx, riv5_ldap_context *lctx, const std::string &dn,
                          const char *cls, bool &is)
{
    static const char *const none[] = {"1.1", nullptr};
    is = false;
    riv5_error_code code = search(
        ctx, lctx, dn, LDAP_SCOPE_BASE, std::string("(objectClass=") + cls + ")", none,
        [&](LDAP *, LDAPMessage *) -> riv5_error_code {
            is = true;
            return 0;
        },
        _("reading the policy"));
    return code == RIV5_KDB_NOENTRY ? 0 : code;
}

void tkt_mods(const riv5_ldap_policy_params *p, int mask, int op, Mods &m)
{
    if (mask & RIV5_LDAP_POLICY_MAXTKTLIFE)
        m.add(op, attr::max_life, int_value(p->maxtktlife));
    if (mask & RIV5_LDAP_POLICY_MAXRENEWLIFE)
        m.add(op, attr::max_rlife, int_value(p->maxrenewlife));
    if (mask & RIV5_LDAP_POLICY_TKTFLAGS)
        m.add(op, attr::flags, int_value(p->tktflags));
}

riv5_error_code tkt_context(riv5_context ctx, riv5_ldap_context **lctx)
{
    riv5_error_code code = context_of(ctx, lctx);
    if (code != 0)
        return code;
    return load_realm(ctx, *lctx);
}

// The context and DN of an existing ticket policy (RIV5_KDB_NOENTRY when there is none).
riv5_error_code existing_ticket_policy(riv5_context ctx, const char *name,
                                       riv5_ldap_context **lctx, std::string &dn)
{
    riv5_error_code code = tkt_context(ctx, lctx);
    if (code == 0 && name == nullptr)
        code = EINVAL;
    if (code == 0)
        code = policy_dn(ctx, *lctx, name, dn);
    bool is = false;
    if (code == 0)
        code = object_is(ctx, *lctx, dn, oc::tkt_policy, is);
    if (code == 0 && !is)
        code = RIV5_KDB_NOENTRY;
    return code;
}

}  // namespace

riv5_error_code pw_policy_store(riv5_context ctx, riv5_ldap_context *lctx, riv5_db_policy *p,
                                bool create)
{
    riv5_error_code code = check_name(ctx, p->name);
    std::string dn;
    if (code == 0)
        code = policy_dn(ctx, lctx, p->name, dn);
    if (code != 0)
        return code;
    Mods m;
    if (create) {
        m.add(LDAP_MOD_ADD, "objectClass", std::string(oc::pw_policy));
        m.add(LDAP_MOD_ADD, "cn", std::string(p->name));
        pw_policy_mods(p, LDAP_MOD_ADD, m);
        return add_entry(ctx, lctx, dn, m, _("creating the policy"));
    }
    bool is = false;
    if ((code = object_is(ctx, lctx, dn, oc::pw_policy, is)) != 0)
        return code;
    if (!is)
        return RIV5_KDB_NOENTRY;
    pw_policy_mods(p, LDAP_MOD_REPLACE, m);
    return modify_entry(ctx, lctx, dn, m, _("modifying the policy"));
}

riv5_error_code pw_policy_get(riv5_context ctx, riv5_ldap_context *lctx, const char *name,
                              riv5_db_policy **out)
{
    *out = nullptr;
    if (name == nullptr || *name == '\0' || strlen(name) > kMaxPolicyName)
        return RIV5_KDB_NOENTRY;
    std::string dn;
    riv5_error_code code = policy_dn(ctx, lctx, name, dn);
    if (code != 0)
        return code;
    std::vector<std::string> names = pw_attrs_list();
    std::vector<const char *> attrs;
    for (const std::string &a : names)
        attrs.push_back(a.c_str());
    attrs.push_back(nullptr);
    code = search(
        ctx, lctx, dn, LDAP_SCOPE_BASE, std::string("(objectClass=") + oc::pw_policy + ")",
        attrs.data(),
        [&](LDAP *ld, LDAPMessage *m) -> riv5_error_code {
            return decode_pw_policy(ld, m, name, out);
        },
        _("reading the policy"));
    if (code == 0 && *out == nullptr)
        code = RIV5_KDB_NOENTRY;
    return code;
}

riv5_error_code pw_policy_delete(riv5_context ctx, riv5_ldap_context *lctx, const char *name)
{
    if (name == nullptr || *name == '\0' || strlen(name) > kMaxPolicyName)
        return RIV5_KDB_NOENTRY;
    std::string dn;
    riv5_error_code code = policy_dn(ctx, lctx, name, dn);
    bool is = false;
    if (code == 0)
        code = object_is(ctx, lctx, dn, oc::pw_policy, is);
    if (code != 0)
        return code;
    if (!is)
        return RIV5_KDB_NOENTRY;
    return delete_entry(ctx, lctx, dn, _("deleting the policy"));
}

riv5_error_code pw_policy_iterate(riv5_context ctx, riv5_ldap_context *lctx, const char *match,
                                  riv5_error_code (*func)(riv5_pointer, riv5_db_policy *),
                                  riv5_pointer arg)
{
    std::string rdn;
    riv5_error_code code = realm_dn(ctx, lctx, rdn);
    if (code != 0)
        return code;
    std::vector<std::string> names = pw_attrs_list();
    std::vector<const char *> attrs;
    for (const std::string &a : names)
        attrs.push_back(a.c_str());
    attrs.push_back(nullptr);
    std::vector<riv5_db_policy *> all;
    struct Free {
        std::vector<riv5_db_policy *> &v;
        ~Free()
        {
            for (riv5_db_policy *p : v)
                riv5_db_free_policy(nullptr, p);
        }
    } hold{all};
    code = search(
        ctx, lctx, rdn, LDAP_SCOPE_ONELEVEL, std::string("(objectClass=") + oc::pw_policy + ")",
        attrs.data(),
        [&](LDAP *ld, LDAPMessage *m) -> riv5_error_code {
            std::string cn;
            if (!first_value(ld, m, "cn", cn) ||
                (match != nullptr && strcmp(match, "*") != 0 &&
                 !riv5int_kdb_glob_match(match, cn.c_str())))
                return 0;
            riv5_db_policy *p = nullptr;
            riv5_error_code c = decode_pw_policy(ld, m, cn, &p);
            if (c == 0)
                all.push_back(p);
            return c;
        },
        _("listing the policies"));
    if (code != 0)
        return code;
    std::vector<riv5_db_policy *> now;
    now.swap(all);
    size_t i = 0;
    for (; i < now.size() && code == 0; i++) {
        code = func(arg, now[i]);
        riv5_db_free_policy(ctx, now[i]);
    }
    for (; i < now.size(); i++)
        riv5_db_free_policy(ctx, now[i]);
    return code;
}

}  // namespace kdbldap

using namespace kdbldap;

extern "C" {

riv5_error_code riv5_ldap_create_policy(riv5_context ctx, riv5_ldap_policy_params *p, int mask)
{
    return guard([&]() -> riv5_error_code {
        riv5_ldap_context *lctx;
        riv5_error_code code = tkt_context(ctx, &lctx);
        if (code == 0 && p == nullptr)
            code = EINVAL;
        if (code == 0)
            code = check_name(ctx, p->policy);
        std::string dn;
        if (code == 0)
            code = policy_dn(ctx, lctx, p->policy, dn);
        if (code != 0)
            return code;
        Mods m;
        m.add(LDAP_MOD_ADD, "objectClass", std::string(oc::tkt_policy));
        m.add(LDAP_MOD_ADD, "cn", std::string(p->policy));
        tkt_mods(p, mask, LDAP_MOD_ADD, m);
        return add_entry(ctx, lctx, dn, m, _("creating the ticket policy"));
    });
}

riv5_error_code riv5_ldap_read_policy(riv5_context ctx, char *name, riv5_ldap_policy_params **out,
                                      int *maskp)
{
    return guard([&]() -> riv5_error_code {
        riv5_ldap_context *lctx;
        riv5_error_code code = tkt_context(ctx, &lctx);
        if (code == 0 && (name == nullptr || out == nullptr))
            code = EINVAL;
        std::string dn;
        if (code == 0)
            code = policy_dn(ctx, lctx, name, dn);
        if (code != 0)
            return code;
        static const char *const attrs[] = {"cn", attr::max_life, attr::max_rlife, attr::flags,
                                            nullptr};
        riv5_ldap_policy_params *p = nullptr;
        int mask = 0;
        code = search(
            ctx, lctx, dn, LDAP_SCOPE_BASE, std::string("(objectClass=") + oc::tkt_policy + ")",
            attrs,
            [&](LDAP *ld, LDAPMessage *m) -> riv5_error_code {
                p = static_cast<riv5_ldap_policy_params *>(
                    calloc(1, sizeof(riv5_ldap_policy_params)));
                if (p == nullptr || (p->policy = dup_string(name)) == nullptr)
                    return ENOMEM;
                std::string v;
                int32_t n;
                if (first_value(ld, m, attr::max_life, v) && parse_int(v, n)) {
                    p->maxtktlife = n;
                    mask |= RIV5_LDAP_POLICY_MAXTKTLIFE;
                }
                if (first_value(ld, m, attr::max_rlife, v) && parse_int(v, n)) {
                    p->maxrenewlife = n;
                    mask |= RIV5_LDAP_POLICY_MAXRENEWLIFE;
                }
                if (first_value(ld, m, attr::flags, v) && parse_int(v, n)) {
                    p->tktflags = n;
                    mask |= RIV5_LDAP_POLICY_TKTFLAGS;
                }
                return 0;
            },
            _("reading the ticket policy"));
        if (code == 0 && p == nullptr)
            code = RIV5_KDB_NOENTRY;
        if (code != 0) {
            riv5_ldap_free_policy(ctx, p);
            if (code == RIV5_KDB_NOENTRY)
                riv5_set_error_message(ctx, code, _("Ticket policy %s is not in the directory"),
                                       name);
            return code;
        }
        *out = p;
        if (maskp != nullptr)
            *maskp = mask;
        return 0;
    });
}

riv5_error_code riv5_ldap_modify_policy(riv5_context ctx, riv5_ldap_policy_params *p, int mask)
{
    return guard([&]() -> riv5_error_code {
        if (p == nullptr)
            return EINVAL;
        riv5_ldap_context *lctx;
        std::string dn;
        riv5_error_code code = existing_ticket_policy(ctx, p->policy, &lctx, dn);
        if (code != 0)
            return code;
        Mods m;
        tkt_mods(p, mask, LDAP_MOD_REPLACE, m);
        return modify_entry(ctx, lctx, dn, m, _("modifying the ticket policy"));
    });
}

riv5_error_code riv5_ldap_delete_policy(riv5_context ctx, char *name)
{
    return guard([&]() -> riv5_error_code {
        riv5_ldap_context *lctx;
        std::string dn;
        riv5_error_code code = existing_ticket_policy(ctx, name, &lctx, dn);
        if (code != 0)
            return code;
        // Refused while a principal refers to it.
        Bases b;
        if ((code = search_bases(ctx, lctx, b)) != 0)
            return code;
        static const char *const none[] = {"1.1", nullptr};
        bool used = false;
        for (const std::string &base : b.dns) {
            code = search(
                ctx, lctx, base, b.scope,
                std::string("(") + attr::policy_ref + "=" + filter_escape(dn) + ")", none,
                [&](LDAP *, LDAPMessage *) -> riv5_error_code {
                    used = true;
                    return 0;
                },
                _("looking for references to the ticket policy"));
            if (code != 0 && code != RIV5_KDB_NOENTRY)
                return code;
        }
        if (used) {
            riv5_set_error_message(ctx, RIV5_LDAP_POLICY_IN_USE,
                                   _("Ticket policy %s is still referenced by principals"), name);
            return RIV5_LDAP_POLICY_IN_USE;
        }
        return delete_entry(ctx, lctx, dn, _("deleting the ticket policy"));
    });
}

riv5_error_code riv5_ldap_list_policy(riv5_context ctx, char *containerdn, char ***policies)
{
    return guard([&]() -> riv5_error_code {
        riv5_ldap_context *lctx;
        riv5_error_code code = tkt_context(ctx, &lctx);
        if (code == 0 && policies == nullptr)
            code = EINVAL;
        std::string base;
        if (code == 0) {
            if (containerdn != nullptr)
                base = containerdn;
            else
                code = realm_dn(ctx, lctx, base);
        }
        if (code != 0)
            return code;
        static const char *const attrs[] = {"cn", nullptr};
        std::vector<std::string> names;
        code = search(
            ctx, lctx, base, LDAP_SCOPE_ONELEVEL,
            std::string("(objectClass=") + oc::tkt_policy + ")", attrs,
            [&](LDAP *ld, LDAPMessage *m) -> riv5_error_code {
                std::string v;
                if (first_value(ld, m, "cn", v))
                    names.push_back(v);
                return 0;
            },
            _("listing the ticket policies"));
        if (code != 0)
            return code;
        return to_c_list(names, policies);
    });
}

void riv5_ldap_free_policy(riv5_context, riv5_ldap_policy_params *p)
{
    if (p == nullptr)
        return;
    free(p->policy);
    free(p);
}

}  // extern "C"
