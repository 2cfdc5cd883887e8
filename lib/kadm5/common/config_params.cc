// The parameter record completed from the given fields, the realm's relations and the defaults
// (kadm5_get_config_params of each administration library calls it with its database-name lookup).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <libintl.h>
#include <new>
#include <optional>
#include <string>

#include "attrs.h"
#include "config_params.h"
#include "profile_chain.h"
#include "riv5/kadm5_admin.h"
#include "riv5int/barrier.h"
#include "riv5int/context.h"

#define _(s) dgettext(RIV5_TEXT_DOMAIN, s)

namespace {

constexpr const char *kDefaultKeysalts =
    "aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal";

// Throws instead of returning null, so complete() need not test each copy. The memory comes from
// malloc because kadm5_free_config_params releases it with free.
char *dup(const std::string &s) {
    char *p = strdup(s.c_str());
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

// Thrown by complete() for a relation that cannot be parsed and caught in get_config_params, which
// builds the message from both strings.
struct BadValue {
    std::string value, relation;
};

// Accepts 1 to 65535 with nothing after the digits: "749" passes, while "0", "749x", "70000" and
// empty text fail and leave *out unchanged.
bool parse_port(const std::string &s, int *out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || errno != 0 || v < 1 || v > 65535) return false;
    *out = static_cast<int>(v);
    return true;
}

// The profile the lookups see. Server form: the KDC profile files before the library files,
// one composite profile (the context's own when it was made that way). Client form: the
// context's configuration.
profile_t lookup_profile(riv5_context ctx, bool server) {
    // The caller owns the profile returned and must release it. Null is possible when no
    // configuration can be had.
    profile_t p = nullptr;
    if (server && !riv5int_context_has_kdc_profile(ctx)) {
        std::string list;
        const char *kdc = riv5int_getenv(ctx, "RIV5_KDC_PROFILE");
        const char *lib = riv5int_getenv(ctx, "RIV5_CONFIG");
        // The colon separates files in the path list, and their order is the search order:
        // "/a/kdc:/b/lib" looks in /a/kdc first.
        list = std::string(kdc != nullptr ? kdc : RIV5_DEFAULT_KDC_PROFILE) + ":" +
               (lib != nullptr ? lib : RIV5_DEFAULT_CONFIG);
        // If the combined list cannot be opened, the server form falls back to the context's own
        // configuration below.
        if (profile_init_path(list.c_str(), &p) == 0) return p;
        p = nullptr;
    }
    if (riv5_get_profile(ctx, &p) != 0) return nullptr;
    return p;
}

// Fills *o field by field: a value given by the caller wins, then the realm's relation, then a
// default. The mask bit is set after its field, so a set bit means the field is filled. It may
// throw halfway; the caller's Hold then frees what is already in *o.
void complete(riv5_context ctx, int use_kdc_config, const kadm5_config_params &in,
              kadm5_config_params *o, kadm5::DbnameLookup dbname_lookup) {
    const long m = in.mask;
    const bool server = use_kdc_config != 0;
    kadm5::ProfileChain chain;
    profile_t prof = lookup_profile(ctx, server);
    // Releases the profile on the early return of the client form and on exceptions as well as at
    // the end.
    struct Release {
        profile_t p;
        ~Release() {
            if (p != nullptr) profile_release(p);
        }
    } hold{prof};
    chain.add(prof);

    // Realm.
    std::string realm;
    // The mask bit alone is not enough; a null pointer with the bit set falls back to the default
    // realm. If there is none either, realm stays empty.
    if ((m & KADM5_CONFIG_REALM) && in.realm != nullptr) {
        realm = in.realm;
    } else {
        char *r = nullptr;
        if (riv5_get_default_realm(ctx, &r) == 0 && r != nullptr) {
            realm = r;
            riv5_free_default_realm(ctx, r);
        }
    }
    // The realm is stored before any relation is parsed, because the error message for a bad value
    // takes it from the record.
    if (!realm.empty()) {
        o->realm = dup(realm);
        o->mask |= KADM5_CONFIG_REALM;
    }
    // Without a realm there is no section to search, so each relation counts as absent and the
    // defaults apply.
    auto rel = [&](const char *name) -> std::optional<std::string> {
        if (realm.empty()) return std::nullopt;
        return chain.first({"realms", realm, name});
    };
    auto bad = [&](const std::string &v, const char *name) { throw BadValue{v, name}; };

    // A given port is taken as it stands; only configured text is parsed. With the bit clear,
    // admin_port = 1749 gives 1749, no relation gives 749, and "abc" throws.
    auto port = [&](long bit, int given, const char *name, int def, int *field) {
        if (m & bit) {
            *field = given;
        } else if (auto v = rel(name)) {
            if (!parse_port(*v, field)) bad(*v, name);
        } else {
            *field = def;
        }
        o->mask |= bit;
    };
    port(KADM5_CONFIG_ADMIN_PORT, in.admin_port, "admin_port", 749, &o->admin_port);
    port(KADM5_CONFIG_KPASSWD_PORT, in.kpasswd_port, "kpasswd_port", 464, &o->kpasswd_port);
    port(KADM5_CONFIG_IPROP_PORT, in.iprop_port, "iprop_port", 2121, &o->iprop_port);

    // The client form ends in this block. The database, key and policy fields below stay zero with
    // their bits clear.
    if (!server) {
        if ((m & KADM5_CONFIG_ADMIN_SERVER) && in.admin_server != nullptr) {
            o->admin_server = dup(in.admin_server);
            o->mask |= KADM5_CONFIG_ADMIN_SERVER;
        } else if (auto v = rel("admin_server")) {
            o->admin_server = dup(*v);
            o->mask |= KADM5_CONFIG_ADMIN_SERVER;
        }
        // Mask-only flags of the client pass through.
        o->mask |= m & (KADM5_CONFIG_OLD_AUTH_GSSAPI | KADM5_CONFIG_AUTH_NOFALLBACK);
        if (m & KADM5_CONFIG_MKEY_FROM_KBD) {
            o->mkey_from_kbd = in.mkey_from_kbd;
            o->mask |= KADM5_CONFIG_MKEY_FROM_KBD;
        }
        return;
    }

    // A given string needs both its bit and a non-null pointer. With no value and no default, the
    // field stays null and the bit clear, which is how a caller can tell that acl_file or
    // dict_file is not configured.
    auto text = [&](long bit, const char *given, const char *name, std::optional<std::string> def,
                    char **field) {
        if ((m & bit) && given != nullptr) {
            *field = dup(given);
        } else if (auto v = rel(name)) {
            *field = dup(*v);
        } else if (def) {
            *field = dup(*def);
        } else {
            return;
        }
        o->mask |= bit;
    };

    // Settled before the other texts because the default log file name is built from it:
    // "/x/principal" gives "/x/principal.ulog".
    std::string dbname;
    if ((m & KADM5_CONFIG_DBNAME) && in.dbname != nullptr) {
        dbname = in.dbname;
    } else {
        char *db = nullptr;
        riv5_error_code ret =
            dbname_lookup != nullptr ? dbname_lookup(prof, realm.c_str(), &db) : 0;
        // Only a lack of memory stops the completion. Other lookup errors leave db null and lead
        // to the default name.
        if (ret == ENOMEM) throw std::bad_alloc();
        dbname = db != nullptr ? db : RIV5_KDB_DEFAULT_DBNAME;
        free(db);
    }
    o->dbname = dup(dbname);
    o->mask |= KADM5_CONFIG_DBNAME;

    text(KADM5_CONFIG_MKEY_NAME, in.mkey_name, "master_key_name", std::string("K/M"), &o->mkey_name);
    // Realm EXAMPLE.COM gives "/usr/local/var/ticketsrvd/stash.EXAMPLE.COM". Without a realm there
    // is no name to build, so no default is offered.
    text(KADM5_CONFIG_STASH_FILE, in.stash_file, "key_stash_file",
         realm.empty() ? std::nullopt
                       : std::optional<std::string>("/usr/local/var/ticketsrvd/stash." + realm),
         &o->stash_file);
    text(KADM5_CONFIG_ACL_FILE, in.acl_file, "acl_file", std::nullopt, &o->acl_file);
    text(KADM5_CONFIG_DICT_FILE, in.dict_file, "dict_file", std::nullopt, &o->dict_file);
    text(KADM5_CONFIG_IPROP_LOGFILE, in.iprop_logfile, "iprop_logfile", dbname + ".ulog",
         &o->iprop_logfile);

    if (m & KADM5_CONFIG_ENCTYPE) {
        o->enctype = in.enctype;
    } else if (auto v = rel("master_key_type")) {
        if (riv5_string_to_enctype(v->c_str(), &o->enctype) != 0) bad(*v, "master_key_type");
    } else {
        o->enctype = 18;
    }
    o->mask |= KADM5_CONFIG_ENCTYPE;

    // Same precedence as port(), but the text goes through the library's duration parser and def
    // is in seconds, so 86400 is one day.
    auto duration = [&](long bit, riv5_deltat given, const char *name, riv5_deltat def,
                        riv5_deltat *field) {
        if (m & bit) {
            *field = given;
        } else if (auto v = rel(name)) {
            if (riv5_string_to_deltat(v->c_str(), field) != 0) bad(*v, name);
        } else {
            *field = def;
        }
        o->mask |= bit;
    };
    duration(KADM5_CONFIG_MAX_LIFE, in.max_life, "max_life", 86400, &o->max_life);
    duration(KADM5_CONFIG_MAX_RLIFE, in.max_rlife, "max_renewable_life", 0, &o->max_rlife);
    duration(KADM5_CONFIG_POLL_TIME, in.iprop_poll_time, "iprop_replica_poll", 120,
             &o->iprop_poll_time);
    // duration() writes through a riv5_deltat pointer, so the value passes through this local and
    // is then assigned to the record's field.
    riv5_deltat resync = 300;
    duration(KADM5_CONFIG_IPROP_RESYNC_TIMEOUT, in.iprop_resync_timeout, "iprop_resync_timeout",
             300, &resync);
    o->iprop_resync_timeout = resync;

    if (m & KADM5_CONFIG_EXPIRATION) {
        o->expiration = in.expiration;
    } else if (auto v = rel("default_principal_expiration")) {
        if (riv5_string_to_timestamp(v->c_str(), &o->expiration) != 0)
            bad(*v, "default_principal_expiration");
    } else {
        o->expiration = 0;
    }
    o->mask |= KADM5_CONFIG_EXPIRATION;

    if (m & KADM5_CONFIG_FLAGS) {
        o->flags = in.flags;
    } else if (auto v = rel("default_principal_flags")) {
        // The words apply to an empty flag set, so "-allow_tix" sets its DISALLOW bit and
        // "+allow_tix" leaves the set empty. An unknown word rejects the whole relation, and the
        // message quotes its full text.
        riv5_flags f = 0;
        if (!kadm5::apply_attribute_words(*v, &f, nullptr)) bad(*v, "default_principal_flags");
        o->flags = f;
    } else {
        o->flags = 0;
    }
    o->mask |= KADM5_CONFIG_FLAGS;

    // A count of zero is a valid empty list even with a null pointer. A negative count, or a null
    // pointer with a positive count, falls back to the configuration.
    if ((m & KADM5_CONFIG_ENCTYPES) && in.num_keysalts >= 0 &&
        (in.keysalts != nullptr || in.num_keysalts == 0)) {
        size_t n = static_cast<size_t>(in.num_keysalts);
        // At least one element is allocated because calloc may return null for size zero, which
        // would look like a lack of memory.
        o->keysalts = static_cast<riv5_key_salt_tuple *>(calloc(n > 0 ? n : 1, sizeof(*o->keysalts)));
        if (o->keysalts == nullptr) throw std::bad_alloc();
        if (n > 0) memcpy(o->keysalts, in.keysalts, n * sizeof(*o->keysalts));
        o->num_keysalts = in.num_keysalts;
    } else {
        std::string v = rel("supported_enctypes").value_or(kDefaultKeysalts);
        riv5_key_salt_tuple *ks = nullptr;
        riv5_int32 n = 0;
        riv5_error_code ret = riv5_string_to_keysalts(v.c_str(), ", \t", ":.-", FALSE, &ks, &n);
        if (ret == ENOMEM) throw std::bad_alloc();
        // Unlike a list given by the caller, a configured one must name at least one pair. ks is
        // freed here because it does not belong to the record yet.
        if (ret != 0 || n == 0) {
            free(ks);
            bad(v, "supported_enctypes");
        }
        o->keysalts = ks;
        o->num_keysalts = n;
    }
    o->mask |= KADM5_CONFIG_ENCTYPES;

    if (m & KADM5_CONFIG_IPROP_ENABLED) {
        o->iprop_enabled = in.iprop_enabled;
    } else if (auto v = rel("iprop_enable")) {
        bool b = false;
        if (!kadm5::parse_boolean(*v, &b)) bad(*v, "iprop_enable");
        o->iprop_enabled = b;
    } else {
        o->iprop_enabled = FALSE;
    }
    o->mask |= KADM5_CONFIG_IPROP_ENABLED;

    if (m & KADM5_CONFIG_ULOG_SIZE) {
        o->iprop_ulogsize = in.iprop_ulogsize;
    } else if (auto v = rel("iprop_ulogsize")) {
        int n = 0;
        if (!parse_port(*v, &n)) bad(*v, "iprop_ulogsize");
        o->iprop_ulogsize = static_cast<riv5_ui_4>(n);
    } else {
        o->iprop_ulogsize = 1000;
    }
    o->mask |= KADM5_CONFIG_ULOG_SIZE;

    // These last two fields have no relation and no default, so their bits appear only when the
    // caller set them.
    if (m & KADM5_CONFIG_MKEY_FROM_KBD) {
        o->mkey_from_kbd = in.mkey_from_kbd;
        o->mask |= KADM5_CONFIG_MKEY_FROM_KBD;
    }
    if (m & KADM5_CONFIG_KVNO) {
        o->kvno = in.kvno;
        o->mask |= KADM5_CONFIG_KVNO;
    }
}

}  // namespace

extern "C" kadm5_ret_t kadm5_free_config_params(riv5_context, kadm5_config_params *p) {
    if (p == nullptr) return 0;
    free(p->realm);
    free(p->dbname);
    free(p->mkey_name);
    free(p->stash_file);
    free(p->acl_file);
    free(p->keysalts);
    free(p->admin_server);
    free(p->dict_file);
    free(p->iprop_logfile);
    // Clearing the record nulls the freed pointers and the mask, so a second call on it frees
    // nothing twice.
    memset(p, 0, sizeof(*p));
    return 0;
}

kadm5_ret_t kadm5::get_config_params(riv5_context ctx, int use_kdc_config,
                                     kadm5_config_params *in, kadm5_config_params *out,
                                     DbnameLookup dbname_lookup) {
    if (ctx == nullptr || out == nullptr) return EINVAL;
    kadm5int_init_error_tables();
    kadm5_config_params given{};
    // A shallow copy: the strings still belong to the caller. complete() duplicates what it keeps,
    // so the result shares no memory with in.
    if (in != nullptr) given = *in;
    kadm5_config_params result{};
    // What complete() filled goes on any failure.
    struct Hold {
        riv5_context ctx;
        kadm5_config_params *p;
        // Runs on error returns and exceptions alike, so a partly filled result is not leaked.
        ~Hold() {
            if (p != nullptr) kadm5_free_config_params(ctx, p);
        }
    } hold{ctx, &result};
    return riv5int::barrier<kadm5_ret_t>(KADM5_FAILURE, [&]() -> kadm5_ret_t {
        try {
            complete(ctx, use_kdc_config, given, &result, dbname_lookup);
        } catch (const BadValue &b) {
            const char *realm = result.realm != nullptr ? result.realm : "";
            riv5_set_error_message(ctx, EINVAL, _("invalid value \"%s\" for %s in realm %s"),
                                   b.value.c_str(), b.relation.c_str(), realm);
            return EINVAL;
        }
        *out = result;
        // The strings now belong to *out. Without this, Hold would free them as the function
        // returns.
        hold.p = nullptr;
        return 0;
    });
}
