// Principal entries in the directory: standalone objects of class riv5Entry, or existing
// directory objects that carry the auxiliary class riv5EntryAux.
#include <algorithm>
#include <set>

#include <riv5/rv5m_err.h>

#include "ldap_int.h"

namespace kdbldap {

namespace {

constexpr int kPageSize = 500;
constexpr uint8_t kUserInfoPrincType = 1;
constexpr int kPrincTypeAttach = 1;

const char *const kEntryAttrs[] = {
    "objectClass", attr::name, attr::canonical, attr::name_type, attr::flags, attr::max_life,
    attr::max_rlife, attr::expiration, attr::pw_expiration, attr::last_success,
    attr::last_failed, attr::fail_count, attr::key_data, attr::tl_data, attr::e_data,
    attr::policy_ref, nullptr};

// The principal attributes that delete strips from an attached object.
const char *const kStripAttrs[] = {
    attr::name, attr::canonical, attr::name_type, attr::flags, attr::max_life, attr::max_rlife,
    attr::expiration, attr::pw_expiration, attr::last_success, attr::last_failed,
    attr::fail_count, attr::key_data, attr::tl_data, attr::e_data, attr::policy_ref};

std::string entry_filter(const char *type, const std::string &value)
{
    return std::string("(&(objectClass=") + oc::entry_aux + ")(" + type + "=" +
           filter_escape(value) + "))";
}

// Whether a canonical name belongs to the realm served (subtrees may be shared by realms).
bool of_realm(const riv5_ldap_context *lctx, const std::string &canon)
{
    const char *realm = lctx->lrparams != nullptr ? lctx->lrparams->realm_name : nullptr;
    if (realm == nullptr)
        return true;
    size_t n = strlen(realm);
    return canon.size() > n + 1 && canon.compare(canon.size() - n, n, realm) == 0 &&
           canon[canon.size() - n - 1] == '@';
}

struct Found {
    std::string dn;
    bool standalone = false;
    std::vector<std::string> names;
    int count = 0;
};

riv5_error_code decode_entry(riv5_context ctx, riv5_ldap_context *lctx, LDAP *ld, LDAPMessage *m,
                             riv5_db_entry **out);

// Finds the one entry whose attribute `type` holds value. With `entry`, the match is also
// decoded (one search for a lookup).
riv5_error_code find(riv5_context ctx, riv5_ldap_context *lctx, const char *type,
                     const std::string &value, Found &f, riv5_db_entry **entry = nullptr)
{
    Bases b;
    riv5_error_code code = search_bases(ctx, lctx, b);
    if (code != 0)
        return code;
    static const char *const attrs[] = {"objectClass", attr::name, nullptr};
    std::set<std::string> seen;
    struct Hold {
        riv5_db_entry *e = nullptr;
        ~Hold() { riv5_db_free_principal(nullptr, e); }
    } decoded;
    for (const std::string &base : b.dns) {
        code = search(
            ctx, lctx, base, b.scope, entry_filter(type, value),
            entry != nullptr ? kEntryAttrs : attrs,
            [&](LDAP *ld, LDAPMessage *e) -> riv5_error_code {
                std::string dn = dn_of(ld, e);
                if (!seen.insert(dn).second)
                    return 0;
                f.count++;
                f.dn = dn;
                f.standalone = has_class(ld, e, oc::entry);
                f.names = values_of(ld, e, attr::name);
                if (entry == nullptr || f.count > 1)
                    return 0;
                return decode_entry(ctx, lctx, ld, e, &decoded.e);
            },
            _("searching the principal"));
        if (code == RIV5_KDB_NOENTRY)
            continue;  // a search base that does not exist holds nothing
        if (code != 0)
            return code;
    }
    if (f.count == 0)
        return RIV5_KDB_NOENTRY;
    if (f.count > 1) {
        riv5_set_error_message(ctx, RIV5_LDAP_NOT_UNIQUE,
                               _("Principal name %s is not unique in the directory"),
                               value.c_str());
        return RIV5_LDAP_NOT_UNIQUE;
    }
    if (entry != nullptr) {
        *entry = decoded.e;
        decoded.e = nullptr;
    }
    return 0;
}

// The lives and flags of the ticket policy at dn.
struct TicketPolicy {
    bool have_life = false, have_rlife = false;
    int32_t life = 0, rlife = 0, flags = 0;
};

void read_ticket_policy(riv5_context ctx, riv5_ldap_context *lctx, const std::string &dn,
                        TicketPolicy &tp)
{
    static const char *const attrs[] = {attr::max_life, attr::max_rlife, attr::flags, nullptr};
    search(
        ctx, lctx, dn, LDAP_SCOPE_BASE, std::string("(objectClass=") + oc::tkt_policy + ")", attrs,
        [&](LDAP *ld, LDAPMessage *e) -> riv5_error_code {
            std::string v;
            if (first_value(ld, e, attr::max_life, v))
                tp.have_life = parse_int(v, tp.life);
            if (first_value(ld, e, attr::max_rlife, v))
                tp.have_rlife = parse_int(v, tp.rlife);
            if (first_value(ld, e, attr::flags, v))
                parse_int(v, tp.flags);
            return 0;
        },
        _("reading the ticket policy"));
}

struct EntryFree {
    void operator()(riv5_db_entry *e) const { riv5_db_free_principal(nullptr, e); }
};
using EntryPtr = std::unique_ptr<riv5_db_entry, EntryFree>;

riv5_error_code int_attr(LDAP *ld, LDAPMessage *m, const char *type, int32_t &out, bool &have)
{
    std::string v;
    have = first_value(ld, m, type, v);
    if (have && !parse_int(v, out))
        return RIV5_LDAP_BAD_ATTRIBUTE;
    return 0;
}

riv5_error_code time_attr(LDAP *ld, LDAPMessage *m, const char *type, riv5_timestamp &out)
{
    std::string v;
    if (!first_value(ld, m, type, v))
        return 0;
    uint32_t t;
    if (!parse_time(v, t))
        return RIV5_LDAP_BAD_ATTRIBUTE;
    out = static_cast<riv5_timestamp>(t);
    return 0;
}

riv5_error_code span_of(const std::string &s, std::span<const uint8_t> &out)
{
    out = std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(s.data()), s.size());
    return 0;
}

riv5_error_code decode_entry(riv5_context ctx, riv5_ldap_context *lctx, LDAP *ld, LDAPMessage *m,
                             riv5_db_entry **out)
{
    auto *raw = static_cast<riv5_db_entry *>(calloc(1, sizeof(riv5_db_entry)));
    if (raw == nullptr)
        return ENOMEM;
    EntryPtr e(raw);
    e->magic = RV5M_DB_ENTRY;
    e->len = RIV5_KDB_V1_BASE_LENGTH;
    std::string name;
    if (!first_value(ld, m, attr::canonical, name))
        return RIV5_LDAP_BAD_ATTRIBUTE;
    riv5_error_code code = riv5_parse_name(ctx, name.c_str(), &e->princ);
    if (code != 0)
        return code;
    int32_t n;
    bool have;
    if ((code = int_attr(ld, m, attr::name_type, n, have)) != 0)
        return code;
    if (have)
        e->princ->type = n;
    int32_t flags = 0, life = 0, rlife = 0, count = 0;
    bool have_flags, have_life, have_rlife;
    if ((code = int_attr(ld, m, attr::flags, flags, have_flags)) != 0 ||
        (code = int_attr(ld, m, attr::max_life, life, have_life)) != 0 ||
        (code = int_attr(ld, m, attr::max_rlife, rlife, have_rlife)) != 0 ||
        (code = int_attr(ld, m, attr::fail_count, count, have)) != 0)
        return code;
    e->fail_auth_count = static_cast<riv5_kvno>(count);
    if ((code = time_attr(ld, m, attr::expiration, e->expiration)) != 0 ||
        (code = time_attr(ld, m, attr::pw_expiration, e->pw_expiration)) != 0 ||
        (code = time_attr(ld, m, attr::last_success, e->last_success)) != 0 ||
        (code = time_attr(ld, m, attr::last_failed, e->last_failed)) != 0)
        return code;

    // Effective lives and flags: the entry's own, else its ticket policy's, else the realm's;
    // the ticket policy's flags are added to the entry's.
    std::string ref;
    TicketPolicy tp;
    if (first_value(ld, m, attr::policy_ref, ref))
        read_ticket_policy(ctx, lctx, ref, tp);
    const riv5_ldap_realm_params *rp = lctx->lrparams;
    if (!have_life)
        life = tp.have_life ? tp.life : rp != nullptr ? rp->max_life : 0;
    if (!have_rlife)
        rlife = tp.have_rlife ? tp.rlife : rp != nullptr ? rp->max_renewable_life : 0;
    e->attributes = static_cast<riv5_flags>(flags | tp.flags);
    e->max_life = life;
    e->max_renewable_life = rlife;

    // Key data in stored order.
    std::vector<std::string> keys = values_of(ld, m, attr::key_data);
    if (keys.size() > INT16_MAX)
        return RIV5_LDAP_BAD_ATTRIBUTE;
    std::vector<std::pair<uint16_t, riv5_key_data>> kd;
    struct KeyFree {
        std::vector<std::pair<uint16_t, riv5_key_data>> &v;
        ~KeyFree()
        {
            for (auto &p : v)
                riv5_dbe_free_key_data_contents(nullptr, &p.second);
        }
    } key_hold{kd};
    for (std::string &k : keys) {
        std::span<const uint8_t> s;
        span_of(k, s);
        std::pair<uint16_t, riv5_key_data> one{};
        if ((code = parse_key_data(s, one.first, one.second)) != 0)
            return code;
        kd.push_back(one);
    }
    std::stable_sort(kd.begin(), kd.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    if (!kd.empty()) {
        e->key_data = static_cast<riv5_key_data *>(calloc(kd.size(), sizeof(riv5_key_data)));
        if (e->key_data == nullptr)
            return ENOMEM;
        for (size_t i = 0; i < kd.size(); i++)
            e->key_data[i] = kd[i].second;
        e->n_key_data = static_cast<riv5_int16>(kd.size());
        kd.clear();
    }

    // Tagged data in stored order.
    std::vector<std::string> tls = values_of(ld, m, attr::tl_data);
    if (tls.size() > INT16_MAX)
        return RIV5_LDAP_BAD_ATTRIBUTE;
    if ((code = read_tl_list(tls, &e->tl_data, e->n_tl_data)) != 0)
        return code;

    std::string ed;
    if (first_value(ld, m, attr::e_data, ed)) {
        std::span<const uint8_t> s;
        span_of(ed, s);
        if ((code = parse_e_data(s, *e)) != 0)
            return code;
    }
    *out = e.release();
    return 0;
}

// The principal attributes of an entry. Non-replicated ones only when wanted.
struct Attr {
    const char *type;
    std::vector<std::string> values;
};

std::vector<Attr> entry_attrs(const riv5_db_entry *e, const std::string &name, bool all_nra)
{
    std::vector<Attr> a;
    a.push_back({attr::canonical, {name}});
    a.push_back({attr::name_type, {int_value(e->princ->type)}});
    a.push_back({attr::flags, {int_value(static_cast<int32_t>(e->attributes))}});
    auto opt_int = [](int32_t v) {
        return v != 0 ? std::vector<std::string>{int_value(v)} : std::vector<std::string>{};
    };
    auto opt_time = [](riv5_timestamp t) {
        return t != 0 ? std::vector<std::string>{time_value(static_cast<uint32_t>(t))}
                      : std::vector<std::string>{};
    };
    a.push_back({attr::max_life, opt_int(e->max_life)});
    a.push_back({attr::max_rlife, opt_int(e->max_renewable_life)});
    a.push_back({attr::expiration, opt_time(e->expiration)});
    a.push_back({attr::pw_expiration, opt_time(e->pw_expiration)});
    uint32_t m = e->mask;
    bool load = all_nra || (m & KADM5_LOAD) != 0;
    if (load || (m & KADM5_LAST_SUCCESS))
        a.push_back({attr::last_success, opt_time(e->last_success)});
    if (load || (m & KADM5_LAST_FAILED))
        a.push_back({attr::last_failed, opt_time(e->last_failed)});
    if (load || (m & KADM5_FAIL_AUTH_COUNT))
        a.push_back({attr::fail_count, opt_int(static_cast<int32_t>(e->fail_auth_count))});
    Attr keys{attr::key_data, {}};
    for (int i = 0; i < e->n_key_data; i++)
        keys.values.push_back(key_data_value(static_cast<uint16_t>(i), e->key_data[i]));
    a.push_back(std::move(keys));
    Attr tls{attr::tl_data, {}};
    uint16_t pos = 0;
    for (const riv5_tl_data *t = e->tl_data; t != nullptr; t = t->tl_data_next) {
        if (t->tl_data_type == RIV5_TL_USER_INFO || t->tl_data_type == RIV5_TL_DB_ARGS)
            continue;
        tls.values.push_back(tl_data_value(pos++, *t));
    }
    a.push_back(std::move(tls));
    a.push_back({attr::e_data, {e_data_value(*e)}});
    return a;
}

// Principal type from the user-information element: 0 none, 1 attach, 2 standalone.
riv5_error_code user_info_type(const riv5_db_entry *e, int &type)
{
    type = 0;
    for (const riv5_tl_data *t = e->tl_data; t != nullptr; t = t->tl_data_next) {
        if (t->tl_data_type != RIV5_TL_USER_INFO)
            continue;
        std::span<const uint8_t> rest(t->tl_data_contents, t->tl_data_length);
        while (rest.size() >= 3) {
            uint8_t tag = rest[0];
            size_t len = static_cast<size_t>((rest[1] << 8) | rest[2]);
            rest = rest.subspan(3);
            if (len > rest.size())
                return RIV5_LDAP_BAD_ATTRIBUTE;
            if (tag == kUserInfoPrincType && len == 2)
                type = (rest[0] << 8) | rest[1];
            else if (tag == 0)
                break;  // padding
            rest = rest.subspan(len);
        }
    }
    return 0;
}

struct StoreArgs {
    std::string dn, containerdn;
};

riv5_error_code parse_store_args(riv5_context ctx, char **args, StoreArgs &a)
{
    for (char **p = args; p != nullptr && *p != nullptr; p++) {
        std::string_view s(*p);
        if (s.starts_with("dn="))
            a.dn = s.substr(3);
        else if (s.starts_with("containerdn="))
            a.containerdn = s.substr(12);
        else {
            riv5_set_error_message(ctx, EINVAL, _("unsupported argument \"%s\""), *p);
            return EINVAL;
        }
    }
    if (!a.dn.empty() && !a.containerdn.empty()) {
        riv5_set_error_message(ctx, EINVAL, _("\"dn\" and \"containerdn\" exclude each other"));
        return EINVAL;
    }
    return 0;
}

riv5_error_code check_realm(riv5_context ctx, riv5_ldap_context *lctx, riv5_const_principal p)
{
    riv5_error_code code = load_realm(ctx, lctx);
    if (code != 0)
        return code;
    std::string_view served(lctx->lrparams->realm_name);
    if (std::string_view(p->realm.data, p->realm.length) != served) {
        riv5_set_error_message(ctx, RIV5_KDB_CONSTRAINT_VIOLATION,
                               _("Principal is not of the realm %s"), lctx->lrparams->realm_name);
        return RIV5_KDB_CONSTRAINT_VIOLATION;
    }
    return 0;
}

riv5_error_code unparse(riv5_context ctx, riv5_const_principal p, std::string &out)
{
    char *s = nullptr;
    riv5_error_code code = riv5_unparse_name(ctx, p, &s);
    if (code != 0)
        return code;
    out = s;
    free(s);
    return 0;
}

// Finds the entry whose canonical name is princ.
riv5_error_code find_principal(riv5_context ctx, riv5_ldap_context *lctx,
                               riv5_const_principal princ, Found &f)
{
    std::string name;
    riv5_error_code code = unparse(ctx, princ, name);
    return code != 0 ? code : find(ctx, lctx, attr::canonical, name, f);
}

riv5_error_code lookup(riv5_context ctx, riv5_ldap_context *lctx, riv5_const_principal p,
                       unsigned int flags, riv5_db_entry **entry)
{
    std::string name;
    riv5_error_code code = unparse(ctx, p, name);
    if (code != 0)
        return code;
    Found f;
    riv5_db_entry *e = nullptr;
    if ((code = find(ctx, lctx, attr::name, name, f, &e)) != 0)
        return code;
    std::string canon;
    if ((code = unparse(ctx, e->princ, canon)) != 0 ||
        (canon != name && !(flags & RIV5_KDB_FLAG_ALIAS_OK))) {
        riv5_db_free_principal(ctx, e);
        return code != 0 ? code : RIV5_KDB_NOENTRY;
    }
    *entry = e;
    return 0;
}

void add_mods(std::vector<Attr> &attrs, int op, Mods &m)
{
    for (Attr &a : attrs) {
        if (op == LDAP_MOD_ADD && a.values.empty())
            continue;
        m.add(op, a.type, std::move(a.values));
    }
}

// Pages through the principals of the search bases; page(entries) after each page.
riv5_error_code each_page(riv5_context ctx, riv5_ldap_context *lctx, const char *const *attrs,
                          const std::function<riv5_error_code(LDAP *, LDAPMessage *)> &one,
                          const std::function<riv5_error_code()> &page_done)
{
    Bases b;
    riv5_error_code code = search_bases(ctx, lctx, b);
    if (code != 0)
        return code;
    std::string filter = std::string("(&(objectClass=") + oc::entry_aux + ")(" + attr::canonical +
                         "=*))";
    std::set<std::string> seen;
    for (const std::string &base : b.dns) {
        berval *cookie = nullptr;
        struct CookieFree {
            berval *&c;
            ~CookieFree()
            {
                if (c != nullptr)
                    ber_bvfree(c);
            }
        } cookie_hold{cookie};
        int page = kPageSize;
        bool more = true;
        while (more) {
            Msg res;
            int rc = run(ctx, lctx, [&](LDAP *ld) {
                if (res.m != nullptr) {
                    ldap_msgfree(res.m);
                    res.m = nullptr;
                }
                LDAPControl *pc = nullptr;
                int r = ldap_create_page_control(ld, page, cookie, 0, &pc);
                if (r != LDAP_SUCCESS)
                    return r;
                LDAPControl *sctrls[] = {pc, nullptr};
                r = ldap_search_ext_s(ld, base.c_str(), b.scope, filter.c_str(),
                                      const_cast<char **>(attrs), 0, sctrls, nullptr, nullptr,
                                      LDAP_NO_LIMIT, &res.m);
                ldap_control_free(pc);
                return r;
            });
            LDAP *ld = conn_of(lctx)->ld;
            if (rc == LDAP_SIZELIMIT_EXCEEDED && page > 1) {
                page /= 2;
                continue;
            }
            if (rc == LDAP_NO_SUCH_OBJECT)
                break;
            if (rc != LDAP_SUCCESS)
                return map_result(ctx, ld, rc, _("listing the principals"));
            for (LDAPMessage *e = ldap_first_entry(ld, res.m); e != nullptr;
                 e = ldap_next_entry(ld, e)) {
                if (!seen.insert(dn_of(ld, e)).second)
                    continue;
                if ((code = one(ld, e)) != 0)
                    return code;
            }
            LDAPControl **rctrls = nullptr;
            int err = 0;
            ldap_parse_result(ld, res.m, &err, nullptr, nullptr, nullptr, &rctrls, 0);
            if (cookie != nullptr) {
                ber_bvfree(cookie);
                cookie = nullptr;
            }
            more = false;
            LDAPControl *c = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, rctrls, nullptr);
            if (c != nullptr) {
                ber_int_t count = 0;
                berval next{0, nullptr};
                if (ldap_parse_pageresponse_control(ld, c, &count, &next) == LDAP_SUCCESS) {
                    if (next.bv_len > 0) {
                        cookie = ber_bvdup(&next);
                        more = cookie != nullptr;
                    }
                    ber_memfree(next.bv_val);
                }
            }
            ldap_controls_free(rctrls);
            if ((code = page_done()) != 0)
                return code;
        }
    }
    return 0;
}

}  // namespace

riv5_error_code get_principal(riv5_context ctx, riv5_ldap_context *lctx,
                              riv5_const_principal search_for, unsigned int flags,
                              riv5_db_entry **entry)
{
    *entry = nullptr;
    riv5_error_code code = load_realm(ctx, lctx);
    if (code != 0)
        return code;
    code = lookup(ctx, lctx, search_for, flags, entry);
    if (code != RIV5_KDB_NOENTRY)
        return code;
    riv5_principal target = nullptr;
    if (riv5int_kdb_enterprise_retry(ctx, search_for, flags, lctx->lrparams->realm_name,
                                     &target) != 0)
        return RIV5_KDB_NOENTRY;
    std::unique_ptr<riv5_principal_data, void (*)(riv5_principal)> hold(
        target, [](riv5_principal p) { riv5_free_principal(nullptr, p); });
    return lookup(ctx, lctx, target, flags | RIV5_KDB_FLAG_ALIAS_OK, entry);
}

riv5_error_code put_principal(riv5_context ctx, riv5_ldap_context *lctx, riv5_db_entry *entry,
                              char **args)
{
    if (entry == nullptr || entry->princ == nullptr)
        return EINVAL;
    StoreArgs sa;
    riv5_error_code code = parse_store_args(ctx, args, sa);
    if (code == 0)
        code = check_realm(ctx, lctx, entry->princ);
    if (code != 0)
        return code;
    int ptype = 0;
    if ((code = user_info_type(entry, ptype)) != 0)
        return code;
    std::string name;
    if ((code = unparse(ctx, entry->princ, name)) != 0)
        return code;
    Found f;
    code = find(ctx, lctx, attr::canonical, name, f);
    if (code == 0) {
        std::vector<Attr> attrs = entry_attrs(entry, name, false);
        if (std::find(f.names.begin(), f.names.end(), name) == f.names.end()) {
            f.names.push_back(name);
            attrs.push_back({attr::name, f.names});
        }
        Mods m;
        add_mods(attrs, LDAP_MOD_REPLACE, m);
        return modify_entry(ctx, lctx, f.dn, m, _("modifying the principal"));
    }
    if (code != RIV5_KDB_NOENTRY)
        return code;
    std::vector<Attr> attrs = entry_attrs(entry, name, true);
    attrs.push_back({attr::name, {name}});
    if (ptype == kPrincTypeAttach && sa.dn.empty()) {
        riv5_set_error_message(ctx, EINVAL, _("A principal attached to an existing object "
                                              "needs \"dn=\""));
        return EINVAL;
    }
    if (!sa.dn.empty()) {
        Mods m;
        m.add(LDAP_MOD_ADD, "objectClass", std::string(oc::entry_aux));
        add_mods(attrs, LDAP_MOD_ADD, m);
        return modify_entry(ctx, lctx, sa.dn, m, _("attaching the principal"));
    }
    std::string parent = sa.containerdn;
    if (parent.empty()) {
        const riv5_ldap_realm_params *rp = lctx->lrparams;
        if (rp->containerref != nullptr && *rp->containerref != '\0')
            parent = rp->containerref;
        else if ((code = realm_dn(ctx, lctx, parent)) != 0)
            return code;
    }
    Mods m;
    m.add(LDAP_MOD_ADD, "objectClass",
          std::vector<std::string>{oc::entry, oc::entry_aux});
    add_mods(attrs, LDAP_MOD_ADD, m);
    return add_entry(ctx, lctx, std::string(attr::canonical) + "=" + dn_escape(name) + "," + parent,
                     m, _("adding the principal"));
}

riv5_error_code delete_principal(riv5_context ctx, riv5_ldap_context *lctx,
                                 riv5_const_principal princ)
{
    Found f;
    riv5_error_code code = find_principal(ctx, lctx, princ, f);
    if (code != 0)
        return code;
    if (f.standalone)
        return delete_entry(ctx, lctx, f.dn, _("deleting the principal"));
    Mods m;
    m.add(LDAP_MOD_DELETE, "objectClass", std::string(oc::entry_aux));
    for (const char *a : kStripAttrs)
        m.add(LDAP_MOD_REPLACE, a, std::vector<std::string>{});
    return modify_entry(ctx, lctx, f.dn, m, _("removing the principal from its object"));
}

riv5_error_code rename_principal(riv5_context ctx, riv5_ldap_context *lctx,
                                 riv5_const_principal from, riv5_const_principal to,
                                 riv5_db_entry *entry)
{
    riv5_error_code code = check_realm(ctx, lctx, to);
    std::string old_name, new_name;
    if (code == 0)
        code = unparse(ctx, from, old_name);
    if (code == 0)
        code = unparse(ctx, to, new_name);
    Found f;
    if (code == 0)
        code = find(ctx, lctx, attr::canonical, old_name, f);
    if (code != 0)
        return code;
    std::string dn = f.dn;
    if (f.standalone) {
        std::string rdn = std::string(attr::canonical) + "=" + dn_escape(new_name);
        int rc = run(ctx, lctx, [&](LDAP *ld) {
            return ldap_rename_s(ld, f.dn.c_str(), rdn.c_str(), nullptr, 1, nullptr, nullptr);
        });
        if (rc != LDAP_SUCCESS)
            return map_result(ctx, conn_of(lctx)->ld, rc, _("renaming the principal"));
        size_t comma = std::string::npos;
        for (size_t i = 0; i < f.dn.size(); i++) {
            if (f.dn[i] == '\\')
                i++;
            else if (f.dn[i] == ',') {
                comma = i;
                break;
            }
        }
        dn = comma == std::string::npos ? rdn : rdn + f.dn.substr(comma);
    }
    std::vector<std::string> names{new_name};
    for (const std::string &n : f.names)
        if (n != old_name && n != new_name)
            names.push_back(n);
    std::vector<Attr> attrs = entry_attrs(entry, new_name, true);
    attrs.push_back({attr::name, names});
    Mods m;
    add_mods(attrs, LDAP_MOD_REPLACE, m);
    return modify_entry(ctx, lctx, dn, m, _("renaming the principal"));
}

riv5_error_code iterate(riv5_context ctx, riv5_ldap_context *lctx, const char *match,
                        riv5_error_code (*func)(riv5_pointer, riv5_db_entry *), riv5_pointer arg)
{
    std::vector<riv5_db_entry *> batch;
    struct BatchFree {
        std::vector<riv5_db_entry *> &b;
        ~BatchFree()
        {
            for (riv5_db_entry *e : b)
                riv5_db_free_principal(nullptr, e);
        }
    } hold{batch};
    return each_page(
        ctx, lctx, kEntryAttrs,
        [&](LDAP *ld, LDAPMessage *m) -> riv5_error_code {
            std::string canon;
            if (!first_value(ld, m, attr::canonical, canon) || !of_realm(lctx, canon) ||
                !riv5int_kdb_glob_match(match, canon.c_str()))
                return 0;
            riv5_db_entry *e = nullptr;
            riv5_error_code code = decode_entry(ctx, lctx, ld, m, &e);
            if (code != 0)
                return code;
            batch.push_back(e);
            return 0;
        },
        [&]() -> riv5_error_code {
            std::vector<riv5_db_entry *> now;
            now.swap(batch);
            riv5_error_code code = 0;
            size_t i = 0;
            for (; i < now.size() && code == 0; i++) {
                code = func(arg, now[i]);
                riv5_db_free_principal(ctx, now[i]);
            }
            for (; i < now.size(); i++)
                riv5_db_free_principal(ctx, now[i]);
            return code;
        });
}

riv5_error_code put_lockout(riv5_context ctx, riv5_ldap_context *lctx,
                            riv5_const_principal princ, riv5_timestamp ls, riv5_timestamp lf,
                            riv5_kvno count)
{
    Found f;
    riv5_error_code code = find_principal(ctx, lctx, princ, f);
    if (code != 0)
        return code;
    auto t = [](riv5_timestamp v) {
        return v != 0 ? std::vector<std::string>{time_value(static_cast<uint32_t>(v))}
                      : std::vector<std::string>{};
    };
    Mods m;
    m.add(LDAP_MOD_REPLACE, attr::last_success, t(ls));
    m.add(LDAP_MOD_REPLACE, attr::last_failed, t(lf));
    m.add(LDAP_MOD_REPLACE, attr::fail_count,
          count != 0 ? std::vector<std::string>{int_value(static_cast<int32_t>(count))}
                     : std::vector<std::string>{});
    return modify_entry(ctx, lctx, f.dn, m, _("recording the authentication"));
}

riv5_error_code delete_all_principals(riv5_context ctx, riv5_ldap_context *lctx)
{
    struct One {
        std::string dn;
        bool standalone;
    };
    std::vector<One> all;
    static const char *const attrs[] = {"objectClass", attr::canonical, nullptr};
    riv5_error_code code = each_page(
        ctx, lctx, attrs,
        [&](LDAP *ld, LDAPMessage *m) -> riv5_error_code {
            std::string canon;
            if (!first_value(ld, m, attr::canonical, canon) || !of_realm(lctx, canon))
                return 0;
            all.push_back({dn_of(ld, m), has_class(ld, m, oc::entry)});
            return 0;
        },
        []() -> riv5_error_code { return 0; });
    if (code != 0)
        return code;
    for (const One &o : all) {
        if (o.standalone) {
            code = delete_entry(ctx, lctx, o.dn, _("deleting the principal"));
        } else {
            Mods m;
            m.add(LDAP_MOD_DELETE, "objectClass", std::string(oc::entry_aux));
            for (const char *a : kStripAttrs)
                m.add(LDAP_MOD_REPLACE, a, std::vector<std::string>{});
            code = modify_entry(ctx, lctx, o.dn, m, _("removing the principal from its object"));
        }
        if (code != 0 && code != RIV5_KDB_NOENTRY)
            return code;
    }
    return 0;
}

}  // namespace kdbldap
