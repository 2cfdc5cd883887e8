// The Kerberos container and the realm objects under it.
#include <algorithm>

#include "ldap_int.h"

namespace kdbldap {

namespace {

const char *const kRealmAttrs[] = {"cn", attr::search_bases, attr::search_scope,
                                   attr::container_ref, attr::max_life, attr::max_rlife,
                                   attr::flags, attr::kdc_servers, attr::admin_servers,
                                   attr::passwd_servers, nullptr};

// The container DN from the configuration, else under the first naming context.
riv5_error_code configured_container(riv5_context ctx, riv5_ldap_context *lctx, std::string &out)
{
    if (relation(ctx, lctx->conf_section, "ldap_kerberos_container_dn", out))
        return 0;
    static const char *const attrs[] = {"namingContexts", nullptr};
    std::string first;
    riv5_error_code code = search(
        ctx, lctx, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs,
        [&](LDAP *ld, LDAPMessage *e) -> riv5_error_code {
            first_value(ld, e, "namingContexts", first);
            return 0;
        },
        _("reading the root DSE"));
    if (code != 0)
        return code;
    if (first.empty()) {
        riv5_set_error_message(ctx, RIV5_LDAP_NO_NAMING_CONTEXT,
                               _("The directory names no naming context; set "
                                 "ldap_kerberos_container_dn"));
        return RIV5_LDAP_NO_NAMING_CONTEXT;
    }
    out = "cn=riv5," + first;
    return 0;
}

// The attribute and value of the first RDN of dn; RIV5_LDAP_BAD_DN when dn does not parse.
riv5_error_code first_rdn(riv5_context ctx, const std::string &dn, std::string &type,
                          std::string &value)
{
    LDAPDN ldn = nullptr;
    if (ldap_str2dn(dn.c_str(), &ldn, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || ldn == nullptr ||
        ldn[0] == nullptr || ldn[0][0] == nullptr) {
        if (ldn != nullptr)
            ldap_dnfree(ldn);
        riv5_set_error_message(ctx, RIV5_LDAP_BAD_DN, _("Invalid distinguished name \"%s\""),
                               dn.c_str());
        return RIV5_LDAP_BAD_DN;
    }
    LDAPAVA *ava = ldn[0][0];
    type.assign(ava->la_attr.bv_val, ava->la_attr.bv_len);
    value.assign(ava->la_value.bv_val, ava->la_value.bv_len);
    ldap_dnfree(ldn);
    return 0;
}

std::string realm_dn_of(const std::string &realm, const std::string &container)
{
    return "cn=" + dn_escape(realm) + "," + container;
}

std::vector<std::string> c_list(char **l)
{
    std::vector<std::string> out;
    for (char **p = l; p != nullptr && *p != nullptr; p++)
        out.emplace_back(*p);
    return out;
}

// dn lies at or below base (compared without case).
bool below(const std::string &dn, const std::string &base)
{
    if (dn.size() < base.size())
        return false;
    std::string tail = dn.substr(dn.size() - base.size());
    if (strcasecmp(tail.c_str(), base.c_str()) != 0)
        return false;
    return dn.size() == base.size() || dn[dn.size() - base.size() - 1] == ',';
}

riv5_error_code read_realm(riv5_context ctx, riv5_ldap_context *lctx, const std::string &realm,
                           riv5_ldap_realm_params **out, int *maskp)
{
    std::string cdn;
    riv5_error_code code = container_dn(ctx, lctx, cdn);
    if (code != 0)
        return code;
    std::string dn = realm_dn_of(realm, cdn);
    auto *rp = static_cast<riv5_ldap_realm_params *>(calloc(1, sizeof(riv5_ldap_realm_params)));
    if (rp == nullptr)
        return ENOMEM;
    std::unique_ptr<riv5_ldap_realm_params, void (*)(riv5_ldap_realm_params *)> hold(
        rp, riv5_ldap_free_realm_params);
    int mask = 0;
    bool found = false;
    code = search(
        ctx, lctx, dn, LDAP_SCOPE_BASE, std::string("(objectClass=") + oc::realm + ")", kRealmAttrs,
        [&](LDAP *ld, LDAPMessage *e) -> riv5_error_code {
            found = true;
            std::string v;
            rp->realm_name = dup_string(first_value(ld, e, "cn", v) ? v : realm);
            if (rp->realm_name == nullptr)
                return ENOMEM;
            std::vector<std::string> subs = values_of(ld, e, attr::search_bases);
            rp->subtree = static_cast<char **>(calloc(RIV5_LDAP_MAX_SUBTREES + 1, sizeof(char *)));
            if (rp->subtree == nullptr)
                return ENOMEM;
            for (const std::string &s : subs) {
                if (rp->subtreecount >= RIV5_LDAP_MAX_SUBTREES)
                    break;
                if ((rp->subtree[rp->subtreecount] = dup_string(s)) == nullptr)
                    return ENOMEM;
                rp->subtreecount++;
            }
            if (!subs.empty())
                mask |= RIV5_LDAP_REALM_SUBTREE;
            int32_t n;
            rp->search_scope = 2;
            if (first_value(ld, e, attr::search_scope, v) && parse_int(v, n)) {
                rp->search_scope = n;
                mask |= RIV5_LDAP_REALM_SEARCHSCOPE;
            }
            if (first_value(ld, e, attr::container_ref, v)) {
                if ((rp->containerref = dup_string(v)) == nullptr)
                    return ENOMEM;
                mask |= RIV5_LDAP_REALM_CONTREF;
            }
            if (first_value(ld, e, attr::max_life, v) && parse_int(v, n)) {
                rp->max_life = n;
                mask |= RIV5_LDAP_REALM_MAXTICKETLIFE;
            }
            if (first_value(ld, e, attr::max_rlife, v) && parse_int(v, n)) {
                rp->max_renewable_life = n;
                mask |= RIV5_LDAP_REALM_MAXRENEWLIFE;
            }
            if (first_value(ld, e, attr::flags, v) && parse_int(v, n)) {
                rp->tktflags = n;
                mask |= RIV5_LDAP_REALM_TICKETFLAGS;
            }
            struct L {
                const char *a;
                char ***field;
                int bit;
            } lists[] = {{attr::kdc_servers, &rp->kdcservers, RIV5_LDAP_REALM_KDCSERVERS},
                         {attr::admin_servers, &rp->adminservers, RIV5_LDAP_REALM_ADMINSERVERS},
                         {attr::passwd_servers, &rp->passwdservers, RIV5_LDAP_REALM_PASSWDSERVERS}};
            for (L &l : lists) {
                std::vector<std::string> vals = values_of(ld, e, l.a);
                if (vals.empty())
                    continue;
                if (to_c_list(vals, l.field) != 0)
                    return ENOMEM;
                mask |= l.bit;
            }
            return 0;
        },
        _("reading the realm"));
    if (code == 0 && !found)
        code = RIV5_KDB_NOENTRY;
    if (code == RIV5_KDB_NOENTRY)
        riv5_set_error_message(ctx, code, _("Realm %s is not in the directory"), realm.c_str());
    if (code != 0)
        return code;
    *out = hold.release();
    if (maskp != nullptr)
        *maskp = mask;
    return 0;
}

void realm_mods(const riv5_ldap_realm_params *rp, int mask, int op, Mods &m)
{
    if (mask & RIV5_LDAP_REALM_SUBTREE) {
        std::vector<std::string> v;
        for (int i = 0; i < rp->subtreecount && rp->subtree != nullptr && rp->subtree[i]; i++)
            v.emplace_back(rp->subtree[i]);
        if (!v.empty() || op == LDAP_MOD_REPLACE)
            m.add(op, attr::search_bases, v);
    }
    if (mask & RIV5_LDAP_REALM_SEARCHSCOPE)
        m.add(op, attr::search_scope, int_value(rp->search_scope));
    if (mask & RIV5_LDAP_REALM_CONTREF) {
        if (rp->containerref != nullptr && *rp->containerref != '\0')
            m.add(op, attr::container_ref, std::string(rp->containerref));
        else if (op == LDAP_MOD_REPLACE)
            m.add(op, attr::container_ref, std::vector<std::string>{});
    }
    if (mask & RIV5_LDAP_REALM_MAXTICKETLIFE)
        m.add(op, attr::max_life, int_value(rp->max_life));
    if (mask & RIV5_LDAP_REALM_MAXRENEWLIFE)
        m.add(op, attr::max_rlife, int_value(rp->max_renewable_life));
    if (mask & RIV5_LDAP_REALM_TICKETFLAGS)
        m.add(op, attr::flags, int_value(rp->tktflags));
    struct L {
        const char *a;
        char **list;
        int bit;
    } lists[] = {{attr::kdc_servers, rp->kdcservers, RIV5_LDAP_REALM_KDCSERVERS},
                 {attr::admin_servers, rp->adminservers, RIV5_LDAP_REALM_ADMINSERVERS},
                 {attr::passwd_servers, rp->passwdservers, RIV5_LDAP_REALM_PASSWDSERVERS}};
    for (L &l : lists) {
        if (!(mask & l.bit))
            continue;
        std::vector<std::string> v = c_list(l.list);
        if (!v.empty() || op == LDAP_MOD_REPLACE)
            m.add(op, l.a, v);
    }
}

riv5_error_code check_realm_params(riv5_context ctx, const riv5_ldap_realm_params *rp, int mask)
{
    if (rp == nullptr || rp->realm_name == nullptr || *rp->realm_name == '\0')
        return EINVAL;
    if ((mask & RIV5_LDAP_REALM_SUBTREE) && rp->subtreecount > RIV5_LDAP_MAX_SUBTREES) {
        riv5_set_error_message(ctx, EINVAL, _("More than %d subtrees"), RIV5_LDAP_MAX_SUBTREES);
        return EINVAL;
    }
    if ((mask & RIV5_LDAP_REALM_SEARCHSCOPE) && rp->search_scope != 1 && rp->search_scope != 2) {
        riv5_set_error_message(ctx, EINVAL, _("Search scope must be 1 or 2"));
        return EINVAL;
    }
    return 0;
}

// The search bases of a realm object.
void bases_of(const riv5_ldap_realm_params *rp, const std::string &rdn, Bases &out)
{
    out.dns.clear();
    for (int i = 0; rp->subtree != nullptr && i < rp->subtreecount && rp->subtree[i]; i++)
        out.dns.emplace_back(rp->subtree[i]);
    // The realm object itself holds the principals dirstoretool makes: it is searched too
    // when the subtrees lie elsewhere, and so is the container reference.
    for (const char *extra : {rdn.c_str(), static_cast<const char *>(rp->containerref)}) {
        if (extra == nullptr || *extra == '\0')
            continue;
        bool inside = false;
        for (const std::string &b : out.dns)
            inside = inside || below(extra, b);
        if (!inside)
            out.dns.emplace_back(extra);
    }
    out.scope = rp->search_scope == 1 ? LDAP_SCOPE_ONELEVEL : LDAP_SCOPE_SUBTREE;
}

}  // namespace

riv5_error_code read_container(riv5_context ctx, riv5_ldap_context *lctx,
                               riv5_ldap_krbcontainer_params **out)
{
    std::string dn;
    riv5_error_code code = configured_container(ctx, lctx, dn);
    if (code != 0)
        return code;
    static const char *const attrs[] = {"cn", nullptr};
    bool found = false;
    code = search(
        ctx, lctx, dn, LDAP_SCOPE_BASE, std::string("(objectClass=") + oc::root + ")", attrs,
        [&](LDAP *, LDAPMessage *) -> riv5_error_code {
            found = true;
            return 0;
        },
        _("reading the Kerberos container"));
    if (code == 0 && !found)
        code = RIV5_KDB_NOENTRY;
    if (code == RIV5_KDB_NOENTRY)
        riv5_set_error_message(ctx, code, _("Kerberos container %s is not in the directory"),
                               dn.c_str());
    if (code != 0)
        return code;
    auto *p = static_cast<riv5_ldap_krbcontainer_params *>(
        calloc(1, sizeof(riv5_ldap_krbcontainer_params)));
    if (p == nullptr || (p->DN = dup_string(dn)) == nullptr) {
        free(p);
        return ENOMEM;
    }
    riv5_ldap_free_krbcontainer_params(*out);
    *out = p;
    return 0;
}

riv5_error_code container_dn(riv5_context ctx, riv5_ldap_context *lctx, std::string &out)
{
    if (lctx->container_params != nullptr && lctx->container_params->DN != nullptr) {
        out = lctx->container_params->DN;
        return 0;
    }
    return configured_container(ctx, lctx, out);
}

riv5_error_code realm_dn(riv5_context ctx, riv5_ldap_context *lctx, std::string &out)
{
    riv5_error_code code = load_realm(ctx, lctx);
    if (code != 0)
        return code;
    std::string cdn;
    if ((code = container_dn(ctx, lctx, cdn)) != 0)
        return code;
    out = realm_dn_of(lctx->lrparams->realm_name, cdn);
    return 0;
}

riv5_error_code load_realm(riv5_context ctx, riv5_ldap_context *lctx)
{
    riv5_error_code code;
    if (lctx->container_params == nullptr &&
        (code = read_container(ctx, lctx, &lctx->container_params)) != 0)
        return code;
    if (lctx->lrparams != nullptr)
        return 0;
    char *realm = nullptr;
    if ((code = riv5_get_default_realm(ctx, &realm)) != 0)
        return code;
    std::string r = realm;
    riv5_free_default_realm(ctx, realm);
    return read_realm(ctx, lctx, r, &lctx->lrparams, nullptr);
}

riv5_error_code search_bases(riv5_context ctx, riv5_ldap_context *lctx, Bases &out)
{
    std::string rdn;
    riv5_error_code code = realm_dn(ctx, lctx, rdn);
    if (code != 0)
        return code;
    bases_of(lctx->lrparams, rdn, out);
    return 0;
}

}  // namespace kdbldap

using namespace kdbldap;

extern "C" {

riv5_error_code riv5_ldap_read_krbcontainer_params(riv5_context ctx,
                                                   riv5_ldap_krbcontainer_params **out)
{
    return guard([&]() -> riv5_error_code {
        riv5_ldap_context *lctx;
        riv5_error_code code = context_of(ctx, &lctx);
        if (code != 0 || out == nullptr)
            return code != 0 ? code : EINVAL;
        return read_container(ctx, lctx, out);
    });
}

riv5_error_code riv5_ldap_create_krbcontainer(riv5_context ctx,
                                              const riv5_ldap_krbcontainer_params *p)
{
    return guard([&]() -> riv5_error_code {
        riv5_ldap_context *lctx;
        riv5_error_code code = context_of(ctx, &lctx);
        if (code != 0)
            return code;
        std::string dn;
        if (p != nullptr && p->DN != nullptr)
            dn = p->DN;
        else if ((code = configured_container(ctx, lctx, dn)) != 0)
            return code;
        std::string type, value;
        if ((code = first_rdn(ctx, dn, type, value)) != 0)
            return code;
        if (strcasecmp(type.c_str(), "cn") != 0) {
            riv5_set_error_message(ctx, RIV5_LDAP_BAD_DN,
                                   _("The Kerberos container's RDN must be cn=...: \"%s\""),
                                   dn.c_str());
            return RIV5_LDAP_BAD_DN;
        }
        Mods m;
        m.add(LDAP_MOD_ADD, "objectClass", std::string(oc::root));
        m.add(LDAP_MOD_ADD, "cn", value);
        return add_entry(ctx, lctx, dn, m, _("creating the Kerberos container"));
    });
}

void riv5_ldap_free_krbcontainer_params(riv5_ldap_krbcontainer_params *p)
{
    if (p == nullptr)
        return;
    free(p->DN);
    free(p);
}

riv5_error_code riv5_ldap_create_realm(riv5_context ctx, riv5_ldap_realm_params *rp, int mask)
{
    return guard([&]() -> riv5_error_code {
        riv5_ldap_context *lctx;
        riv5_error_code code = context_of(ctx, &lctx);
        if (code == 0)
            code = check_realm_params(ctx, rp, mask);
        std::string cdn;
        if (code == 0)
            code = container_dn(ctx, lctx, cdn);
        if (code != 0)
            return code;
        Mods m;
        m.add(LDAP_MOD_ADD, "objectClass", std::string(oc::realm));
        m.add(LDAP_MOD_ADD, "cn", std::string(rp->realm_name));
        realm_mods(rp, mask, LDAP_MOD_ADD, m);
        return add_entry(ctx, lctx, realm_dn_of(rp->realm_name, cdn), m, _("creating the realm"));
    });
}

riv5_error_code riv5_ldap_read_realm_params(riv5_context ctx, char *realm,
                                            riv5_ldap_realm_params **rp, int *mask)
{
    return guard([&]() -> riv5_error_code {
        riv5_ldap_context *lctx;
        riv5_error_code code = context_of(ctx, &lctx);
        if (code != 0 || realm == nullptr || rp == nullptr)
            return code != 0 ? code : EINVAL;
        riv5_ldap_realm_params *got = nullptr;
        if ((code = read_realm(ctx, lctx, realm, &got, mask)) != 0)
            return code;
        riv5_ldap_realm_params *old = *rp;
        *rp = got;
        // The context must not keep a record that is released here.
        if (old != nullptr && old == lctx->lrparams && rp != &lctx->lrparams)
            lctx->lrparams = nullptr;
        riv5_ldap_free_realm_params(old);
        return 0;
    });
}

riv5_error_code riv5_ldap_modify_realm(riv5_context ctx, riv5_ldap_realm_params *rp, int mask)
{
    return guard([&]() -> riv5_error_code {
        riv5_ldap_context *lctx;
        riv5_error_code code = context_of(ctx, &lctx);
        if (code == 0)
            code = check_realm_params(ctx, rp, mask);
        if (code != 0 || mask == 0)
            return code;
        std::string cdn;
        if ((code = container_dn(ctx, lctx, cdn)) != 0)
            return code;
        Mods m;
        realm_mods(rp, mask, LDAP_MOD_REPLACE, m);
        return modify_entry(ctx, lctx, realm_dn_of(rp->realm_name, cdn), m,
                            _("modifying the realm"));
    });
}

riv5_error_code riv5_ldap_delete_realm(riv5_context ctx, char *realm)
{
    return guard([&]() -> riv5_error_code {
        riv5_ldap_context *lctx;
        riv5_error_code code = context_of(ctx, &lctx);
        if (code != 0 || realm == nullptr)
            return code != 0 ? code : EINVAL;
        riv5_ldap_realm_params *rp = nullptr;
        if ((code = read_realm(ctx, lctx, realm, &rp, nullptr)) != 0)
            return code;
        std::unique_ptr<riv5_ldap_realm_params, void (*)(riv5_ldap_realm_params *)> hold(
            rp, riv5_ldap_free_realm_params);
        std::string cdn;
        if ((code = container_dn(ctx, lctx, cdn)) != 0)
            return code;
        std::string rdn = realm_dn_of(realm, cdn);
        // The principals are found through the realm being deleted.
        riv5_ldap_realm_params *saved = lctx->lrparams;
        lctx->lrparams = rp;
        code = delete_all_principals(ctx, lctx);
        lctx->lrparams = saved;
        if (code != 0)
            return code;
        // Then everything under the realm object, leaves first, then the object itself.
        std::vector<std::string> dns;
        static const char *const none[] = {"1.1", nullptr};
        code = search(
            ctx, lctx, rdn, LDAP_SCOPE_SUBTREE, "(objectClass=*)", none,
            [&](LDAP *ld, LDAPMessage *e) -> riv5_error_code {
                dns.push_back(dn_of(ld, e));
                return 0;
            },
            _("listing the realm's entries"));
        if (code != 0)
            return code;
        std::stable_sort(dns.begin(), dns.end(), [](const std::string &a, const std::string &b) {
            return a.size() > b.size();
        });
        for (const std::string &dn : dns) {
            code = delete_entry(ctx, lctx, dn, _("deleting the realm's entries"));
            if (code != 0 && code != RIV5_KDB_NOENTRY)
                return code;
        }
        return 0;
    });
}

riv5_error_code riv5_ldap_list_realm(riv5_context ctx, char ***realms)
{
    return guard([&]() -> riv5_error_code {
        riv5_ldap_context *lctx;
        riv5_error_code code = context_of(ctx, &lctx);
        if (code != 0 || realms == nullptr)
            return code != 0 ? code : EINVAL;
        std::string cdn;
        if ((code = container_dn(ctx, lctx, cdn)) != 0)
            return code;
        std::vector<std::string> names;
        static const char *const attrs[] = {"cn", nullptr};
        code = search(
            ctx, lctx, cdn, LDAP_SCOPE_ONELEVEL, std::string("(objectClass=") + oc::realm + ")",
            attrs,
            [&](LDAP *ld, LDAPMessage *e) -> riv5_error_code {
                std::string v;
                if (first_value(ld, e, "cn", v))
                    names.push_back(v);
                return 0;
            },
            _("listing the realms"));
        if (code != 0)
            return code;
        return to_c_list(names, realms);
    });
}

void riv5_ldap_free_realm_params(riv5_ldap_realm_params *rp)
{
    if (rp == nullptr)
        return;
    free(rp->realm_name);
    if (rp->subtree != nullptr) {
        for (char **p = rp->subtree; *p != nullptr; p++)
            free(*p);
        free(rp->subtree);
    }
    free(rp->containerref);
    for (char **l : {rp->kdcservers, rp->adminservers, rp->passwdservers}) {
        if (l == nullptr)
            continue;
        for (char **p = l; *p != nullptr; p++)
            free(*p);
        free(l);
    }
    free(rp);
}

}  // extern "C"
