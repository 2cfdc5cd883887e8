// The administration service principals of a new realm, made through the server-side
// administration interface: regctl/<host>, regctl/admin and regctl/changepw.
#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <riv5/klog.h>
#include <riv5int/i18n.h>
#include <riv5int/support.h>

#include "storetool.h"

namespace {

// Bytes of randomness behind the throw-away password of a new administration principal.
constexpr size_t kRandomPasswordBytes = 32;

char *build_name_with_realm(const char *name, const char *realm)
{
    char *s = nullptr;
    if (asprintf(&s, "%s@%s", name, realm) < 0)
        return nullptr;
    return s;
}

// A fresh random password (hex of random bytes) for the moment between creating a principal
// and giving it random keys. Null when the random source fails or memory runs out.
char *random_password(riv5_context context)
{
    unsigned char raw[kRandomPasswordBytes];
    riv5_data d = {};
    d.length = sizeof(raw);
    d.data = reinterpret_cast<char *>(raw);
    if (riv5_c_random_make_octets(context, &d) != 0) {
        riv5int_zap(raw, sizeof(raw));
        return nullptr;
    }
    // Two hex digits for each byte plus the terminator: 32 bytes need 65 characters.
    auto *pw = static_cast<char *>(malloc(2 * sizeof(raw) + 1));
    if (pw != nullptr) {
        static const char hex[] = "0123456789abcdef";
        for (size_t i = 0; i < sizeof(raw); i++) {
            // The high four bits come first, so byte 0xa7 is written as "a7".
            pw[2 * i] = hex[raw[i] >> 4];
            pw[2 * i + 1] = hex[raw[i] & 0xf];
        }
        pw[2 * sizeof(raw)] = '\0';
    }
    // The raw bytes are as good as the password, so they are wiped whether or not the allocation
    // worked.
    riv5int_zap(raw, sizeof(raw));
    return pw;
}

// Creates one principal in three steps: with all tickets disallowed and a throw-away password,
// then with random keys, then with the wanted attributes, which lifts the lock. If a later step
// fails, the principal stays behind locked. Returns 0 on success or when the principal already
// exists, and 1 after reporting an error.
int add_admin_princ(void *handle, riv5_context context, const char *name, const char *realm,
                    int attrs, int lifetime)
{
    char *fullname = build_name_with_realm(name, realm);
    if (fullname == nullptr) {
        com_err(progname, ENOMEM, _("while parsing admin principal name"));
        return 1;
    }
    struct NameHold {
        char *n;
        ~NameHold() { free(n); }
    } name_hold{fullname};

    kadm5_principal_ent_rec ent;
    memset(&ent, 0, sizeof(ent));
    riv5_error_code ret = riv5_parse_name(context, fullname, &ent.principal);
    if (ret != 0) {
        com_err(progname, ret, _("while parsing admin principal name"));
        return 1;
    }
    // Declared after the parse has succeeded, so it holds a real principal and frees it on each
    // return below.
    struct PrincHold {
        riv5_context c;
        riv5_principal p;
        ~PrincHold() { riv5_free_principal(c, p); }
    } princ_hold{context, ent.principal};

    ent.max_life = lifetime;
    ent.attributes = static_cast<riv5_flags>(attrs) | RIV5_KDB_DISALLOW_ALL_TIX;

    char *pw = random_password(context);
    if (pw == nullptr) {
        com_err(progname, ENOMEM, _("while creating principal %s"), fullname);
        return 1;
    }
    kadm5_ret_t kret = kadm5_create_principal(handle, &ent,
                                              KADM5_PRINCIPAL | KADM5_MAX_LIFE | KADM5_ATTRIBUTES,
                                              pw);
    // Wiped and freed before kret is looked at, so none of the returns below has to deal with the
    // password.
    riv5int_zap(pw, strlen(pw));
    free(pw);
    if (kret == KADM5_DUP)
        return 0;  // already there: left as it is
    if (kret != 0) {
        com_err(progname, kret, _("while creating principal %s"), fullname);
        return 1;
    }

    // Replaces the keys made from the throw-away password while tickets are still disallowed.
    kret = kadm5_randkey_principal(handle, ent.principal, nullptr, nullptr);
    if (kret != 0) {
        com_err(progname, kret, _("while randomizing principal %s"), fullname);
        return 1;
    }

    // Drops the DISALLOW_ALL_TIX bit added above. The mask names the attributes alone, so the
    // lifetime set at creation is left as it is.
    ent.attributes = static_cast<riv5_flags>(attrs);
    kret = kadm5_modify_principal(handle, &ent, KADM5_ATTRIBUTES);
    if (kret != 0) {
        com_err(progname, kret, _("while setting attributes on %s"), fullname);
        return 1;
    }
    return 0;
}

// Finds the canonical name of this host for the host-based principal, then adds the three
// principals in turn and stops at the first failure. Returns 0, an errno value when the host name
// cannot be worked out, or the 1 of add_admin_princ.
int add_admin_princs(void *handle, riv5_context context, const char *realm)
{
    char localname[256];
    if (gethostname(localname, sizeof(localname)) != 0) {
        // Saved first, because perror may change errno.
        int e = errno;
        perror("gethostname");
        return e;
    }
    // gethostname may leave a name that was cut short without a terminator.
    localname[sizeof(localname) - 1] = '\0';

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // AI_CANONNAME asks the resolver to fill in ai_canonname, from which the service name is
    // built.
    hints.ai_flags = AI_CANONNAME | AI_ADDRCONFIG;
    struct addrinfo *ai = nullptr;
    int err = riv5int_getaddrinfo(localname, nullptr, &hints, &ai);
    if (err != 0) {
        fprintf(stderr, _("getaddrinfo(%s): %s\n"), localname, riv5int_gai_strerror(err));
        return EINVAL;
    }
    if (ai == nullptr || ai->ai_canonname == nullptr) {
        fprintf(stderr, _("getaddrinfo(%s): Cannot determine canonical hostname.\n"),
                localname);
        riv5int_freeaddrinfo(ai);
        return EINVAL;
    }
    // Principal names are case-sensitive, so "KDC1.Example.com" has to become "kdc1.example.com"
    // before it is used. The unsigned char cast keeps tolower defined for bytes above 127.
    for (char *p = ai->ai_canonname; *p != '\0'; p++)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    char *service_name = nullptr;
    if (asprintf(&service_name, "regctl/%s", ai->ai_canonname) < 0) {
        fprintf(stderr, _("Out of memory\n"));
        riv5int_freeaddrinfo(ai);
        return ENOMEM;
    }
    // service_name has its own copy of the host name by now.
    riv5int_freeaddrinfo(ai);

    int ret = add_admin_princ(handle, context, service_name, realm, RIV5_KDB_DISALLOW_TGT_BASED,
                              10800);
    if (ret == 0)
        ret = add_admin_princ(handle, context, "regctl/admin", realm,
                              RIV5_KDB_DISALLOW_TGT_BASED, 10800);
    if (ret == 0)
        ret = add_admin_princ(handle, context, "regctl/changepw", realm,
                              RIV5_KDB_DISALLOW_TGT_BASED | RIV5_KDB_PWCHANGE_SERVICE, 300);
    free(service_name);
    return ret;
}

}  // namespace

// Completes the caller's parameters from the configuration into lparams, using a context of its
// own, and passes them on to kadm5_create_magic_princs. Both are released before the result is
// returned; nonzero means failure.
int kadm5_create(kadm5_config_params *params)
{
    riv5_context context = nullptr;
    if (kadm5_init_riv5_context(&context) != 0)
        exit(1);

    kadm5_config_params lparams;
    memset(&lparams, 0, sizeof(lparams));
    kadm5_ret_t retval = kadm5_get_config_params(context, 1, params, &lparams);
    if (retval != 0) {
        com_err(progname, retval, _("while looking up the Kerberos configuration"));
        riv5_free_context(context);
        return 1;
    }
    int ret = kadm5_create_magic_princs(&lparams, context);
    kadm5_free_config_params(context, &lparams);
    riv5_free_context(context);
    return ret;
}

// Opens the log, then the administration handle, and closes them in reverse order around the real
// work. params->realm must be filled in, because it becomes part of each principal name.
int kadm5_create_magic_princs(kadm5_config_params *params, riv5_context context)
{
    riv5_error_code code = riv5_klog_init(context, "admin_server", progname, 0);
    if (code != 0)
        return static_cast<int>(code);

    void *handle = nullptr;
    // db5util_db_args passes on the -d and -x choices, so the interface works on the same database
    // as the rest of the utility.
    kadm5_ret_t retval = kadm5_init(context, progname, nullptr, nullptr, params,
                                    KADM5_STRUCT_VERSION, KADM5_API_VERSION_4, db5util_db_args,
                                    &handle);
    if (retval != 0) {
        com_err(progname, retval, _("while initializing the Kerberos admin interface"));
        riv5_klog_close(context);
        return static_cast<int>(retval);
    }
    int ret = add_admin_princs(handle, context, params->realm);
    kadm5_destroy(handle);
    riv5_klog_close(context);
    return ret;
}
