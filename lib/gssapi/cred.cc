// Credentials: initiator credentials over caches, acceptor credentials over keytabs, the
// process-wide acceptor identity, password credentials and delegated credentials.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <riv5int/barrier.h>
#include <riv5int/gssapi.h>
#include <riv5int/support.h>

#include "gss_int.h"

using namespace riv5gss;

namespace {

std::mutex identity_mutex;
std::string identity;  // the registered acceptor keytab, empty when none

struct CacheClose {
    riv5_context ctx;
    void operator()(riv5_ccache c) const { riv5_cc_close(ctx, c); }
};
using Cache = std::unique_ptr<std::remove_pointer_t<riv5_ccache>, CacheClose>;

struct KeytabClose {
    riv5_context ctx;
    void operator()(riv5_keytab k) const { riv5_kt_close(ctx, k); }
};
using Keytab = std::unique_ptr<std::remove_pointer_t<riv5_keytab>, KeytabClose>;

// The cache's type-qualified name, kept in a credential to reopen the cache by.
riv5_error_code full_name(riv5_context ctx, riv5_ccache cc, std::string &out) {
    char *s = nullptr;
    RIV5_TRY(riv5_cc_get_full_name(ctx, cc, &s));
    std::unique_ptr<char, decltype(&free)> held(s, &free);
    out = s;
    return 0;
}

// Which mechanisms of desired_mechs this library serves.
Status pick_mechs(gss_OID_set desired, gss_cred_id_struct &c) {
    if (!desired)
        return ok();
    c.allow_krb = c.allow_spnego = false;
    for (size_t i = 0; i < desired->count; i++) {
        if (is_krb_oid(&desired->elements[i]))
            c.allow_krb = true;
        else if (is_spnego_oid(&desired->elements[i]))
            c.allow_spnego = true;
    }
    if (!c.allow_krb && !c.allow_spnego)
        return fail(GSS_S_BAD_MECH, 0);
    return ok();
}

// Seconds left on the ticket-granting ticket of the principal's realm (0 when none is held).
Status tgt_time(riv5_context ctx, riv5_ccache cc, riv5_const_principal me, OM_uint32 *time_rec) {
    std::string realm(me->realm.data, me->realm.length);
    riv5_principal tgs = nullptr;
    riv5_error_code ret = riv5_build_principal_ext(
        ctx, &tgs, me->realm.length, me->realm.data, 6, "krbtgt",
        static_cast<unsigned int>(realm.size()), realm.c_str(), 0);
    if (ret)
        return fail(GSS_S_FAILURE, ret);
    Principal hold(tgs);
    riv5_creds match{}, found{};
    match.client = const_cast<riv5_principal>(me);
    match.server = tgs;
    OM_uint32 left = 0;
    if (!riv5_cc_retrieve_cred(ctx, cc, 0, &match, &found)) {
        riv5_timestamp now = 0;
        riv5_timeofday(ctx, &now);
        int64_t end = static_cast<uint32_t>(found.times.endtime);
        riv5_free_cred_contents(ctx, &found);
        if (end <= static_cast<int64_t>(static_cast<uint32_t>(now)))
            return fail(GSS_S_CREDENTIALS_EXPIRED, RIV5KRB_AP_ERR_TKT_EXPIRED);
        left = static_cast<OM_uint32>(end - static_cast<uint32_t>(now));
    }
    if (time_rec)
        *time_rec = left;
    return ok();
}

Status acquire_initiator(riv5_context ctx, gss_const_name_t name, gss_cred_id_struct &c,
                         OM_uint32 *time_rec) {
    riv5_ccache raw = nullptr;
    riv5_error_code ret = riv5_cc_default(ctx, &raw);
    if (ret)
        return fail(GSS_S_NO_CRED, ret);
    Cache cc(raw, CacheClose{ctx});
    riv5_principal p = nullptr;
    if (!name) {
        ret = riv5_cc_get_principal(ctx, cc.get(), &p);
        if (ret)
            return fail(GSS_S_NO_CRED, ret);
        c.princ.reset(p);
    } else {
        Principal want;
        ret = resolve_name(ctx, *name, want);
        if (ret)
            return fail(GSS_S_FAILURE, ret);
        if (riv5_cc_support_switch(ctx, riv5_cc_get_type(ctx, cc.get()))) {
            riv5_ccache found = nullptr;
            ret = riv5_cc_cache_match(ctx, want.get(), &found);
            if (ret)
                return fail(GSS_S_NO_CRED, ret);
            cc.reset(found);
        } else {
            ret = riv5_cc_get_principal(ctx, cc.get(), &p);
            Principal have(p);
            if (ret || !riv5_principal_compare(ctx, have.get(), want.get()))
                return fail(GSS_S_NO_CRED, RIV5_CC_NOTFOUND);
        }
        c.princ = std::move(want);
    }
    if ((ret = full_name(ctx, cc.get(), c.ccache)) != 0)
        return fail(GSS_S_FAILURE, ret);
    return tgt_time(ctx, cc.get(), c.princ.get(), time_rec);
}

std::string acceptor_keytab(riv5_context ctx) {
    {
        std::lock_guard<std::mutex> lock(identity_mutex);
        if (!identity.empty())
            return identity;
    }
    char buf[1024];
    if (riv5_kt_default_name(ctx, buf, sizeof(buf)))
        return "FILE:/etc/riv5.keytab";
    return buf;
}

Status acquire_acceptor(riv5_context ctx, gss_const_name_t name, gss_cred_id_struct &c) {
    c.keytab = acceptor_keytab(ctx);
    riv5_keytab raw = nullptr;
    riv5_error_code ret = riv5_kt_resolve(ctx, c.keytab.c_str(), &raw);
    if (ret)
        return fail(GSS_S_NO_CRED, ret);
    Keytab kt(raw, KeytabClose{ctx});
    if (name) {
        Principal want;
        ret = resolve_name(ctx, *name, want);
        if (ret)
            return fail(GSS_S_FAILURE, ret);
        riv5_keytab_entry e{};
        ret = riv5_kt_get_entry(ctx, kt.get(), want.get(), 0, 0, &e);
        if (ret)
            return fail(GSS_S_NO_CRED, ret);
        riv5_kt_free_entry(ctx, &e);
        c.princ = std::move(want);
        return ok();
    }
    const char *type = riv5_kt_get_type(ctx, kt.get());
    if (type && (!strcmp(type, "FILE") || !strcmp(type, "WRFILE"))) {
        riv5_kt_cursor cur = nullptr;
        ret = riv5_kt_start_seq_get(ctx, kt.get(), &cur);
        if (ret)
            return fail(GSS_S_NO_CRED, ret);
        riv5_keytab_entry e{};
        ret = riv5_kt_next_entry(ctx, kt.get(), &e, &cur);
        riv5_kt_end_seq_get(ctx, kt.get(), &cur);
        if (ret)
            return fail(GSS_S_NO_CRED, ret == RIV5_KT_END ? RIV5_KT_NOTFOUND : ret);
        riv5_kt_free_entry(ctx, &e);
    }
    return ok();
}

Status finish(std::unique_ptr<gss_cred_id_struct> &c, gss_cred_id_t *out,
              gss_OID_set *actual_mechs) {
    if (actual_mechs) {
        if (c->allow_krb && c->allow_spnego)
            *actual_mechs = make_oid_set({gss_mech_riv5, gss_mech_spnego});
        else if (c->allow_krb)
            *actual_mechs = make_oid_set({gss_mech_riv5});
        else
            *actual_mechs = make_oid_set({gss_mech_spnego});
    }
    *out = c.release();
    return ok();
}

void clear_outputs(gss_cred_id_t *cred, gss_OID_set *actual_mechs, OM_uint32 *time_rec) {
    if (cred)
        *cred = GSS_C_NO_CREDENTIAL;
    if (actual_mechs)
        *actual_mechs = GSS_C_NO_OID_SET;
    if (time_rec)
        *time_rec = 0;
}

// A new credential of the given usage for the mechanisms asked for, with its own context.
Status start(gss_cred_usage_t usage, gss_OID_set desired, std::unique_ptr<gss_cred_id_struct> &c,
             KContext &kc) {
    c = std::make_unique<gss_cred_id_struct>();
    c->usage = usage;
    Status s = pick_mechs(desired, *c);
    if (s.major)
        return s;
    riv5_error_code ret = new_kcontext(kc);
    return ret ? fail(GSS_S_FAILURE, ret) : ok();
}

std::string default_login_name() {
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &res) || !res)
        return {};
    return res->pw_name;
}

}  // namespace

gss_cred_id_struct::~gss_cred_id_struct() {
    if (owns_cache && !ccache.empty()) {
        riv5_context ctx = nullptr;
        if (!riv5_init_context(&ctx)) {
            riv5_ccache cc = nullptr;
            if (!riv5_cc_resolve(ctx, ccache.c_str(), &cc))
                riv5_cc_destroy(ctx, cc);
            riv5_free_context(ctx);
        }
    }
}

namespace riv5gss {

bool cred_initiates(const gss_cred_id_struct &c) {
    return c.usage == GSS_C_INITIATE || c.usage == GSS_C_BOTH;
}
bool cred_accepts(const gss_cred_id_struct &c) {
    return c.usage == GSS_C_ACCEPT || c.usage == GSS_C_BOTH;
}

namespace {

// A new credential of `usage` completed by fill under a fresh library context; kept in out only
// when fill succeeds.
template <typename Fill>
Status default_cred(gss_cred_usage_t usage, std::unique_ptr<gss_cred_id_struct> &out, Fill fill) {
    KContext kc;
    riv5_error_code ret = new_kcontext(kc);
    if (ret)
        return fail(GSS_S_FAILURE, ret);
    auto c = std::make_unique<gss_cred_id_struct>();
    c->usage = usage;
    Status s = fill(kc.get(), *c);
    if (s.major == GSS_S_COMPLETE)
        out = std::move(c);
    return s;
}

}  // namespace

Status default_initiator_cred(std::unique_ptr<gss_cred_id_struct> &out) {
    return default_cred(GSS_C_INITIATE, out, [](riv5_context ctx, gss_cred_id_struct &c) {
        return acquire_initiator(ctx, nullptr, c, nullptr);
    });
}

Status default_acceptor_cred(std::unique_ptr<gss_cred_id_struct> &out) {
    return default_cred(GSS_C_ACCEPT, out, [](riv5_context ctx, gss_cred_id_struct &c) {
        c.keytab = acceptor_keytab(ctx);
        return ok();
    });
}

Status cred_from_creds(riv5_context ctx, riv5_creds **creds, gss_cred_id_t *out) {
    if (!creds || !creds[0])
        return fail(GSS_S_DEFECTIVE_CREDENTIAL, RIV5_NO_TKT_SUPPLIED);
    riv5_ccache raw = nullptr;
    riv5_error_code ret = riv5_cc_new_unique(ctx, "MEMORY", nullptr, &raw);
    if (ret)
        return fail(GSS_S_FAILURE, ret);
    Cache cc(raw, CacheClose{ctx});
    auto c = std::make_unique<gss_cred_id_struct>();
    c->usage = GSS_C_INITIATE;
    if ((ret = full_name(ctx, cc.get(), c->ccache)) != 0)
        return fail(GSS_S_FAILURE, ret);
    c->owns_cache = true;
    ret = riv5_cc_initialize(ctx, cc.get(), creds[0]->client);
    for (size_t i = 0; !ret && creds[i]; i++)
        ret = riv5_cc_store_cred(ctx, cc.get(), creds[i]);
    riv5_principal p = nullptr;
    if (!ret)
        ret = riv5_copy_principal(ctx, creds[0]->client, &p);
    if (ret)
        return fail(GSS_S_FAILURE, ret);
    c->princ.reset(p);
    *out = c.release();
    return ok();
}

}  // namespace riv5gss

extern "C" {

OM_uint32 riv5_gss_register_acceptor_identity(const char *keytab) {
    OM_uint32 minor = 0;
    return barrier(&minor, [&]() -> Status {
        if (!keytab) {
            std::lock_guard<std::mutex> lock(identity_mutex);
            identity.clear();
            return ok();
        }
        KContext kc;
        riv5_error_code ret = new_kcontext(kc);
        riv5_keytab kt = nullptr;
        if (!ret)
            ret = riv5_kt_resolve(kc.get(), keytab, &kt);
        if (ret)
            return fail(GSS_S_FAILURE, ret);
        riv5_kt_close(kc.get(), kt);
        std::lock_guard<std::mutex> lock(identity_mutex);
        identity = keytab;
        return ok();
    });
}

OM_uint32 gss_acquire_cred(OM_uint32 *minor_status, gss_const_name_t desired_name, OM_uint32,
                           gss_OID_set desired_mechs, gss_cred_usage_t usage,
                           gss_cred_id_t *cred, gss_OID_set *actual_mechs,
                           OM_uint32 *time_rec) {
    clear_outputs(cred, actual_mechs, time_rec);
    return barrier(minor_status, [&]() -> Status {
        if (!cred)
            return fail(GSS_S_CALL_INACCESSIBLE_WRITE, 0);
        if (usage != GSS_C_INITIATE && usage != GSS_C_ACCEPT && usage != GSS_C_BOTH)
            return fail(GSS_S_FAILURE, RIV5_G_CRED_USAGE_MISMATCH);
        std::unique_ptr<gss_cred_id_struct> c;
        KContext kc;
        Status s = start(usage, desired_mechs, c, kc);
        if (s.major)
            return s;
        if (usage != GSS_C_ACCEPT) {
            s = acquire_initiator(kc.get(), desired_name, *c, time_rec);
            if (s.major)
                return s;
        }
        if (usage != GSS_C_INITIATE) {
            Principal keep = std::move(c->princ);
            s = acquire_acceptor(kc.get(), desired_name, *c);
            if (s.major)
                return s;
            if (keep)
                c->princ = std::move(keep);
            if (time_rec && usage == GSS_C_ACCEPT)
                *time_rec = GSS_C_INDEFINITE;
        }
        return finish(c, cred, actual_mechs);
    });
}

OM_uint32 gss_acquire_cred_with_password(OM_uint32 *minor_status, gss_const_name_t desired_name,
                                         const gss_buffer_t password, OM_uint32,
                                         const gss_OID_set desired_mechs,
                                         gss_cred_usage_t usage, gss_cred_id_t *cred,
                                         gss_OID_set *actual_mechs, OM_uint32 *time_rec) {
    clear_outputs(cred, actual_mechs, time_rec);
    return barrier(minor_status, [&]() -> Status {
        if (!cred)
            return fail(GSS_S_CALL_INACCESSIBLE_WRITE, 0);
        if (!password || (password->length && !password->value))
            return fail(GSS_S_CALL_INACCESSIBLE_READ, 0);
        if (usage != GSS_C_INITIATE)
            return fail(GSS_S_FAILURE, RIV5_G_CRED_USAGE_MISMATCH);
        std::unique_ptr<gss_cred_id_struct> c;
        KContext kc;
        Status s = start(usage, desired_mechs, c, kc);
        if (s.major)
            return s;
        riv5_error_code ret = 0;
        riv5_context ctx = kc.get();
        Principal me;
        if (desired_name) {
            ret = resolve_name(ctx, *desired_name, me);
        } else {
            riv5_ccache raw = nullptr;
            riv5_principal p = nullptr;
            if (!riv5_cc_default(ctx, &raw)) {
                Cache dc(raw, CacheClose{ctx});
                if (!riv5_cc_get_principal(ctx, dc.get(), &p))
                    me.reset(p);
            }
            if (!me) {
                std::string login = default_login_name();
                ret = login.empty() ? RIV5_CC_NOTFOUND : riv5_parse_name(ctx, login.c_str(), &p);
                if (!ret)
                    me.reset(p);
            }
        }
        if (ret)
            return fail(GSS_S_FAILURE, ret);
        // A wiped, NUL-terminated copy of the password.
        std::vector<char> pw(password->length + 1, '\0');
        if (password->length)
            memcpy(pw.data(), password->value, password->length);
        riv5_creds got{};
        ret = riv5_get_init_creds_password(ctx, &got, me.get(), pw.data(), nullptr, nullptr, 0,
                                           nullptr, nullptr);
        riv5int_zap(pw.data(), pw.size());
        if (ret)
            return fail(GSS_S_FAILURE, ret);
        riv5_creds *list[2] = {&got, nullptr};
        gss_cred_id_t made = GSS_C_NO_CREDENTIAL;
        s = cred_from_creds(ctx, list, &made);
        OM_uint32 left = 0;
        riv5_timestamp now = 0;
        riv5_timeofday(ctx, &now);
        if (static_cast<uint32_t>(got.times.endtime) > static_cast<uint32_t>(now))
            left = static_cast<uint32_t>(got.times.endtime) - static_cast<uint32_t>(now);
        riv5_free_cred_contents(ctx, &got);
        if (s.major)
            return s;
        std::unique_ptr<gss_cred_id_struct> own(made);
        own->allow_krb = c->allow_krb;
        own->allow_spnego = c->allow_spnego;
        if (time_rec)
            *time_rec = left;
        return finish(own, cred, actual_mechs);
    });
}

OM_uint32 gss_set_neg_mechs(OM_uint32 *minor_status, gss_cred_id_t cred,
                            const gss_OID_set mechs) {
    return barrier(minor_status, [&]() -> Status {
        if (!cred)
            return fail(GSS_S_NO_CRED, 0);
        if (!mechs)
            return fail(GSS_S_CALL_INACCESSIBLE_READ, 0);
        std::vector<gss_OID> list;
        for (size_t i = 0; i < mechs->count; i++)
            if (is_krb_oid(&mechs->elements[i]))
                list.push_back(static_oid(&mechs->elements[i]));
        if (list.empty())
            return fail(GSS_S_BAD_MECH, RIV5_G_NEGO_NO_MECH);
        cred->neg_mechs = std::move(list);
        return ok();
    });
}

OM_uint32 gss_release_cred(OM_uint32 *minor_status, gss_cred_id_t *cred) {
    return barrier(minor_status, [&]() -> Status {
        if (cred) {
            delete *cred;
            *cred = GSS_C_NO_CREDENTIAL;
        }
        return ok();
    });
}

__attribute__((visibility("default"))) OM_uint32
riv5int_gss_cred_from_ccache(OM_uint32 *minor_status, const char *ccache_name,
                             gss_cred_id_t *cred) {
    if (cred)
        *cred = GSS_C_NO_CREDENTIAL;
    return barrier(minor_status, [&]() -> Status {
        if (!cred)
            return fail(GSS_S_CALL_INACCESSIBLE_WRITE, 0);
        if (!ccache_name)
            return fail(GSS_S_CALL_INACCESSIBLE_READ, 0);
        KContext kc;
        riv5_error_code ret = new_kcontext(kc);
        riv5_ccache raw = nullptr;
        if (!ret)
            ret = riv5_cc_resolve(kc.get(), ccache_name, &raw);
        if (ret)
            return fail(GSS_S_NO_CRED, ret);
        Cache cc(raw, CacheClose{kc.get()});
        riv5_principal p = nullptr;
        ret = riv5_cc_get_principal(kc.get(), cc.get(), &p);
        if (ret)
            return fail(GSS_S_NO_CRED, ret);
        auto c = std::make_unique<gss_cred_id_struct>();
        c->usage = GSS_C_INITIATE;
        c->princ.reset(p);
        if ((ret = full_name(kc.get(), cc.get(), c->ccache)) != 0)
            return fail(GSS_S_FAILURE, ret);
        *cred = c.release();
        return ok();
    });
}

}  // extern "C"
