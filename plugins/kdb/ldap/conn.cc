// The module's configuration, the service password file, the connection to the first
// directory server that binds, reconnection, and the mapping of LDAP results.
#include <stdio.h>
#include <sys/time.h>

#include <riv5/profile.h>

#include "ldap_int.h"

namespace kdbldap {

namespace {

// Keeps one bound LDAP handle per riv5_ldap_context, in the Conn behind lctx->priv, and runs
// directory operations through it. read_server_params has to fill the context from the profile
// first, because connect needs its server list and bind its DN, mechanism and password file.
// search, add_entry, modify_entry and delete_entry hand a closure to run, which reconnects and
// calls it again if the server is gone; map_result then turns the LDAP result into a module error
// with a message. The status stored with each server is shared by connect and run and decides
// which servers are tried first. free_context closes the connection and releases the rest.
constexpr const char *kMarker = "#{HEX}";
// Both limits are in seconds. connect sets this one for network waits and the next for whole
// synchronous operations, so a silent server cannot block the caller for good.
constexpr int kNetworkTimeout = 10;
constexpr int kOperationTimeout = 30;

bool lookup(profile_t prof, const char *a, const char *b, const char *c, std::string &out)
{
    char *v = nullptr;
    if (profile_get_string(prof, a, b, c, nullptr, &v) != 0 || v == nullptr)
        return false;
    // The value is copied because the profile library's string is released on the next line.
    out = v;
    profile_release_string(v);
    return true;
}

void free_string(char *&s, bool zap = false)
{
    if (s != nullptr) {
        // The wipe must come before free and covers the text up to its terminator.
        if (zap)
            riv5int_zap(s, strlen(s));
        free(s);
    }
    s = nullptr;
}

void free_servers(riv5_ldap_server_info **list)
{
    if (list == nullptr)
        return;
    // The list ends at a null entry. A list that set_servers filled only partly works too, since
    // calloc left the remaining slots null.
    for (riv5_ldap_server_info **p = list; *p != nullptr; p++) {
        free((*p)->server_name);
        free(*p);
    }
    free(list);
}

riv5_error_code set_servers(riv5_ldap_context *lctx, const std::string &text)
{
    std::vector<std::string> uris;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ',') {
            if (!cur.empty())
                uris.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last URI has no separator after it, so it is added here.
    if (!cur.empty())
        uris.push_back(cur);
    // The extra slot stays null and ends the list.
    auto **list = static_cast<riv5_ldap_server_info **>(
        calloc(uris.size() + 1, sizeof(riv5_ldap_server_info *)));
    if (list == nullptr)
        return ENOMEM;
    for (size_t i = 0; i < uris.size(); i++) {
        list[i] = static_cast<riv5_ldap_server_info *>(calloc(1, sizeof(riv5_ldap_server_info)));
        if (list[i] == nullptr || (list[i]->server_name = dup_string(uris[i])) == nullptr) {
            free_servers(list);
            return ENOMEM;
        }
        list[i]->server_status = RIV5_LDAP_SERVER_NOTSET;
    }
    lctx->server_info_list = list;
    return 0;
}

riv5_error_code set_from(riv5_context ctx, const char *section, const char *name, char *&field)
{
    // A value already in the context wins over the profile. A relation that is absent is no error
    // and leaves the field null.
    if (field != nullptr)
        return 0;
    std::string v;
    if (!relation(ctx, section, name, v))
        return 0;
    field = dup_string(v);
    return field == nullptr ? ENOMEM : 0;
}

bool server_gone(int rc)
{
    // These results mean the connection is of no further use. run reconnects on them, while any
    // other result is taken as the server's real answer.
    return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT ||
           rc == LDAP_UNAVAILABLE;
}

// Binds ld as lctx says; LDAP result code, with the password that was used kept in c.
riv5_error_code bind(riv5_context ctx, riv5_ldap_context *lctx, Conn *c, LDAP *ld,
                     const char *uri, int &rc)
{
    // Two outcomes are reported: the return value covers local failures such as a missing
    // password, and rc is what the LDAP library answered. The caller must check both.
    rc = LDAP_SUCCESS;
    if (lctx->bind_dn != nullptr) {
        // An explicit bind_pwd comes first. Otherwise the file is read once and the password stays
        // in c, so later reconnections need not open the file again.
        if (lctx->bind_pwd != nullptr) {
            c->password = lctx->bind_pwd;
        } else if (c->password.empty()) {
            std::string file = lctx->service_password_file != nullptr
                                   ? lctx->service_password_file
                                   : RIV5_LDAP_DEFAULT_SERVICE_PASSWD_FILE;
            riv5_error_code code = service_password(ctx, file, lctx->bind_dn, c->password);
            if (code != 0)
                return code;
        }
        // cred only points into c->password, so that string must not change until the synchronous
        // bind returns.
        berval cred{static_cast<ber_len_t>(c->password.size()), c->password.data()};
        rc = ldap_sasl_bind_s(ld, lctx->bind_dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                              nullptr);
        return 0;
    }
    bool external = (lctx->sasl_mech != nullptr && strcasecmp(lctx->sasl_mech, "EXTERNAL") == 0) ||
                    strncasecmp(uri, "ldapi://", 8) == 0;
    if (!external) {
        riv5_set_error_message(ctx, RIV5_LDAP_NO_BIND_DN,
                               _("No bind DN is configured for this service (server %s)"), uri);
        return RIV5_LDAP_NO_BIND_DN;
    }
    // The server may answer with an empty challenge first; the empty response completes it.
    static char empty[] = "";
    // The pointer is not null on purpose: an empty credential is sent as present but empty, while
    // a null one is left out of the request.
    berval none{0, empty};
    berval *challenge = nullptr;
    rc = ldap_sasl_bind_s(ld, nullptr, "EXTERNAL", nullptr, nullptr, nullptr, &challenge);
    // Two rounds at most, so a server that keeps sending challenges cannot hold the loop. rc then
    // stays at LDAP_SASL_BIND_IN_PROGRESS, which connect counts as a failed bind.
    for (int round = 0; rc == LDAP_SASL_BIND_IN_PROGRESS && round < 2; round++) {
        if (challenge != nullptr)
            ber_bvfree(challenge);
        challenge = nullptr;
        rc = ldap_sasl_bind_s(ld, nullptr, "EXTERNAL", &none, nullptr, nullptr, &challenge);
    }
    if (challenge != nullptr)
        ber_bvfree(challenge);
    return 0;
}

}  // namespace

Conn::~Conn()
{
    if (ld != nullptr)
        ldap_unbind_ext_s(ld, nullptr, nullptr);
    // The password is wiped while the string still owns its memory; the string's own destructor
    // would not clear it.
    riv5int_zap(password.data(), password.size());
}

Conn *conn_of(riv5_ldap_context *lctx)
{
    // The Conn is created on first use, so a caller may get one whose ld is still null.
    if (lctx->priv == nullptr)
        lctx->priv = new Conn;
    return static_cast<Conn *>(lctx->priv);
}

riv5_error_code context_of(riv5_context ctx, riv5_ldap_context **out)
{
    void *p = riv5int_kdb_module_context(ctx);
    if (p == nullptr)
        return EINVAL;
    *out = static_cast<riv5_ldap_context *>(p);
    return 0;
}

bool relation(riv5_context ctx, const char *section, const char *name, std::string &out)
{
    profile_t prof = nullptr;
    if (riv5_get_profile(ctx, &prof) != 0 || prof == nullptr)
        return false;
    // The module's own section is asked first and "dbdefaults" is the fallback. With a null
    // section only the fallback is read.
    bool found = (section != nullptr && lookup(prof, "dbmodules", section, name, out)) ||
                 lookup(prof, "dbdefaults", name, nullptr, out);
    profile_release(prof);
    return found;
}

// Fills only what is still unset, so options placed in lctx beforehand override the profile and a
// second call keeps earlier values. After an error the fields already set remain in lctx for
// free_context.
riv5_error_code read_server_params(riv5_context ctx, riv5_ldap_context *lctx, const char *section,
                                   int srv_type)
{
    lctx->srv_type = srv_type;
    if (section != nullptr && lctx->conf_section == nullptr &&
        (lctx->conf_section = dup_string(section)) == nullptr)
        return ENOMEM;
    // This can differ from the section argument, because a section stored earlier is kept.
    const char *sec = lctx->conf_section;
    riv5_error_code code = 0;
    if (lctx->server_info_list == nullptr) {
        std::string v;
        if (!relation(ctx, sec, "ldap_servers", v))
            v = "ldapi:///";
        if ((code = set_servers(lctx, v)) != 0)
            return code;
    }
    const char *dn_rel = nullptr, *mech_rel = nullptr;
    // Other service types get no DN or mechanism from the profile, so unless one was set
    // beforehand, bind is left with EXTERNAL.
    if (srv_type == RIV5_KDB_SRV_TYPE_KDC) {
        dn_rel = "ldap_kdc_dn";
        mech_rel = "ldap_kdc_sasl_mech";
    } else if (srv_type == RIV5_KDB_SRV_TYPE_ADMIN || srv_type == RIV5_KDB_SRV_TYPE_REPLICATION) {
        dn_rel = "ldap_admin_server_dn";
        mech_rel = "ldap_admin_server_sasl_mech";
    }
    if (dn_rel != nullptr && (code = set_from(ctx, sec, dn_rel, lctx->bind_dn)) != 0)
        return code;
    if (mech_rel != nullptr && (code = set_from(ctx, sec, mech_rel, lctx->sasl_mech)) != 0)
        return code;
    if ((code = set_from(ctx, sec, "ldap_service_password_file", lctx->service_password_file)) != 0)
        return code;
    if (lctx->service_password_file == nullptr &&
        (lctx->service_password_file = dup_string(RIV5_LDAP_DEFAULT_SERVICE_PASSWD_FILE)) == nullptr)
        return ENOMEM;
    if (lctx->max_server_conns <= 0) {
        std::string v;
        int32_t n = 1;
        // Text that does not parse, zero and negative numbers all end up as 1.
        if (relation(ctx, sec, "ldap_conns_per_server", v) && parse_int(v, n) && n > 0)
            lctx->max_server_conns = n;
        else
            lctx->max_server_conns = 1;
    }
    return 0;
}

riv5_error_code service_password(riv5_context ctx, const std::string &file, const std::string &dn,
                                 std::string &out)
{
    FILE *f = fopen(file.c_str(), "re");
    if (f == nullptr) {
        // errno is saved at once because the calls that build the message may change it.
        int e = errno;
        riv5_set_error_message(ctx, RIV5_LDAP_NO_SERVICE_PASSWD,
                               _("No password for %s: cannot open %s: %s"), dn.c_str(),
                               file.c_str(), strerror(e));
        return RIV5_LDAP_NO_SERVICE_PASSWD;
    }
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    // This is the answer if the loop reaches the end of the file without finding the DN.
    riv5_error_code code = RIV5_LDAP_NO_SERVICE_PASSWD;
    while ((n = getline(&line, &cap, f)) >= 0) {
        std::string_view l(line, static_cast<size_t>(n));
        if (!l.empty() && l.back() == '\n')
            l.remove_suffix(1);
        // Each line is the DN, the marker and the encoded password. Searching from the right lets
        // a DN that contains the marker itself still match. The comparison is exact, including
        // case and spaces.
        size_t at = l.rfind(kMarker);
        if (at == std::string_view::npos || l.substr(0, at) != dn)
            continue;
        code = from_hex(l.substr(at + strlen(kMarker)), out) ? 0 : RIV5_LDAP_BAD_SERVICE_PASSWD;
        // The first line for the DN decides, even if its password is malformed.
        break;
    }
    if (line != nullptr) {
        // The whole capacity is wiped, not just the last line, since a longer line read earlier
        // can leave its tail in the buffer.
        riv5int_zap(line, cap);
        free(line);
    }
    fclose(f);
    if (code == RIV5_LDAP_NO_SERVICE_PASSWD)
        riv5_set_error_message(ctx, code, _("No password is stored for %s in %s"), dn.c_str(),
                               file.c_str());
    else if (code == RIV5_LDAP_BAD_SERVICE_PASSWD)
        riv5_set_error_message(ctx, code, _("Malformed password of %s in %s"), dn.c_str(),
                               file.c_str());
    return code;
}

riv5_error_code map_result(riv5_context ctx, LDAP *ld, int rc, const char *op)
{
    if (rc == LDAP_SUCCESS)
        return 0;
    riv5_error_code code;
    switch (rc) {
    case LDAP_NO_SUCH_OBJECT:
        code = RIV5_KDB_NOENTRY;
        break;
    case LDAP_ALREADY_EXISTS:
        code = RIV5_KDB_INUSE;
        break;
    case LDAP_INSUFFICIENT_ACCESS:
        code = RIV5_KDB_UNAUTH;
        break;
    case LDAP_INVALID_CREDENTIALS:
        code = RIV5_LDAP_BIND_FAILED;
        break;
    case LDAP_UNDEFINED_TYPE:
    case LDAP_OBJECT_CLASS_VIOLATION:
        code = RIV5_LDAP_SCHEMA;
        break;
    case LDAP_INVALID_DN_SYNTAX:
        code = RIV5_LDAP_BAD_DN;
        break;
    default:
        // Results without a case of their own keep just one distinction: whether the server is
        // gone or the operation failed.
        code = server_gone(rc) ? RIV5_LDAP_SERVER_DOWN : RIV5_LDAP_ERROR;
    }
    char *diag = nullptr;
    // ld is null when ldap_initialize failed or run could not reconnect; the message then has
    // empty parentheses.
    if (ld != nullptr)
        ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag);
    // An object class the server does not know is refused as a value of bad syntax.
    if (rc == LDAP_INVALID_SYNTAX && diag != nullptr && strncasecmp(diag, "objectClass", 11) == 0)
        code = RIV5_LDAP_SCHEMA;
    riv5_set_error_message(ctx, code, "%s: %s (%s)", op, ldap_err2string(rc),
                           diag != nullptr ? diag : "");
    if (diag != nullptr)
        ldap_memfree(diag);
    return code;
}

riv5_error_code connect(riv5_context ctx, riv5_ldap_context *lctx)
{
    Conn *c = conn_of(lctx);
    // The old handle goes first, so after a failed connect ld is null and never points to a closed
    // connection.
    if (c->ld != nullptr) {
        ldap_unbind_ext_s(c->ld, nullptr, nullptr);
        c->ld = nullptr;
    }
    if (lctx->server_info_list == nullptr || lctx->server_info_list[0] == nullptr) {
        riv5_set_error_message(ctx, RIV5_LDAP_SERVER_DOWN, _("No directory server is configured"));
        return RIV5_LDAP_SERVER_DOWN;
    }
    riv5_error_code last = RIV5_LDAP_SERVER_DOWN;
    bool tried = false;
    // With A and B both off, the first pass skips both, tried stays false and the second pass
    // tries them. With A off and B failing now, tried is true and the call ends; B is then off as
    // well, so the next call tries both.
    for (int pass = 0; pass < 2 && c->ld == nullptr && !(pass == 1 && tried); pass++) {
        for (riv5_ldap_server_info **p = lctx->server_info_list; *p != nullptr; p++) {
            riv5_ldap_server_info *s = *p;
            // First pass: every server not known to be off; second pass (only when all were
            // off): every server, so a server that came back is found again.
            if (pass == 0 && s->server_status == RIV5_LDAP_SERVER_OFF)
                continue;
            tried = true;
            LDAP *ld = nullptr;
            // This only parses the URI and sets up a handle. The server is first contacted in
            // bind, so a failure here points to the URI or to memory.
            int rc = ldap_initialize(&ld, s->server_name);
            if (rc != LDAP_SUCCESS) {
                s->server_status = RIV5_LDAP_SERVER_OFF;
                last = map_result(ctx, nullptr, rc, s->server_name);
                continue;
            }
            int version = LDAP_VERSION3;
            ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
            // The options must be set before bind, which is the first call that can wait on the
            // network.
            timeval net{kNetworkTimeout, 0}, op{kOperationTimeout, 0};
            ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &net);
            ldap_set_option(ld, LDAP_OPT_TIMEOUT, &op);
            // Otherwise the library would follow referrals to other servers by itself.
            ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
            riv5_error_code code = bind(ctx, lctx, c, ld, s->server_name, rc);
            if (code == 0 && rc == LDAP_SUCCESS) {
                s->server_status = RIV5_LDAP_SERVER_ON;
                c->ld = ld;
                break;
            }
            // A refused bind also turns the server off, so the next connect starts with the
            // others.
            s->server_status = RIV5_LDAP_SERVER_OFF;
            if (code == 0) {
                std::string what = std::string(_("bind to ")) + s->server_name;
                code = map_result(ctx, ld, rc, what.c_str());
                // Codes such as RIV5_KDB_NOENTRY have a meaning for database lookups that would
                // mislead here, so every bind failure other than a lost server becomes one code.
                // The message is then set again under that code.
                if (code != RIV5_LDAP_SERVER_DOWN)
                    code = RIV5_LDAP_BIND_FAILED;
                if (code == RIV5_LDAP_BIND_FAILED) {
                    // Keep the server's text in the message.
                    char *diag = nullptr;
                    ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag);
                    riv5_set_error_message(ctx, code, "%s: %s (%s)", what.c_str(),
                                           ldap_err2string(rc), diag != nullptr ? diag : "");
                    if (diag != nullptr)
                        ldap_memfree(diag);
                }
            }
            // Unbinding frees the handle, so the diagnostic text has to be fetched before this.
            ldap_unbind_ext_s(ld, nullptr, nullptr);
            last = code;
        }
    }
    // When all attempts fail, the caller sees the error of the last server tried.
    return c->ld != nullptr ? 0 : last;
}

void disconnect(riv5_ldap_context *lctx)
{
    // The Conn destructor unbinds and wipes the password. With priv null again, conn_of makes a
    // fresh Conn if the context is used later.
    delete static_cast<Conn *>(lctx->priv);
    lctx->priv = nullptr;
}

void free_context(riv5_ldap_context *lctx)
{
    if (lctx == nullptr)
        return;
    // The context and the strings and server list freed here must come from the malloc family.
    disconnect(lctx);
    free_string(lctx->bind_dn);
    free_string(lctx->bind_pwd, true);
    free_string(lctx->sasl_mech);
    free_string(lctx->service_password_file);
    free_string(lctx->conf_section);
    free_servers(lctx->server_info_list);
    riv5_ldap_free_krbcontainer_params(lctx->container_params);
    riv5_ldap_free_realm_params(lctx->lrparams);
    free(lctx);
}

// Returns an LDAP result code, not a module error. op can be called twice, so it must use the
// handle it is given and release anything its first call left behind.
int run(riv5_context ctx, riv5_ldap_context *lctx, const std::function<int(LDAP *)> &op)
{
    Conn *c = conn_of(lctx);
    int rc = LDAP_SERVER_DOWN;
    if (c->ld != nullptr) {
        rc = op(c->ld);
        if (!server_gone(rc))
            return rc;
    }
    // The server went away (or was never reached): one reconnection, one retry.
    for (riv5_ldap_server_info **p = lctx->server_info_list; p != nullptr && *p != nullptr; p++)
        if ((*p)->server_status == RIV5_LDAP_SERVER_ON)
            (*p)->server_status = RIV5_LDAP_SERVER_NOTSET;
    // Whatever made the reconnection fail, even a refused password, the caller gets
    // LDAP_SERVER_DOWN.
    if (connect(ctx, lctx) != 0)
        return LDAP_SERVER_DOWN;
    return op(c->ld);
}

riv5_error_code search(riv5_context ctx, riv5_ldap_context *lctx, const std::string &base,
                       int scope, const std::string &filter, const char *const *attrs,
                       const std::function<riv5_error_code(LDAP *, LDAPMessage *)> &each,
                       const char *what)
{
    Msg res;
    int rc = run(ctx, lctx, [&](LDAP *ld) {
        // A first attempt that failed may still have stored a result, which would leak when the
        // retry overwrites the pointer.
        if (res.m != nullptr) {
            ldap_msgfree(res.m);
            res.m = nullptr;
        }
        // The 0 asks for values as well as attribute names. No time limit is passed, so the
        // operation timeout set in connect applies.
        return ldap_search_ext_s(ld, base.c_str(), scope, filter.c_str(),
                                 const_cast<char **>(attrs), 0, nullptr, nullptr, nullptr,
                                 LDAP_NO_LIMIT, &res.m);
    });
    // Read only after run, because a reconnection replaces the handle and the entries must be
    // walked with the new one.
    LDAP *ld = conn_of(lctx)->ld;
    // Any result but success, such as an exceeded size limit, discards the entries that did
    // arrive.
    if (rc != LDAP_SUCCESS)
        return map_result(ctx, ld, rc, what);
    for (LDAPMessage *e = ldap_first_entry(ld, res.m); e != nullptr;
         e = ldap_next_entry(ld, e)) {
        // The first nonzero code stops the walk and is returned. The callback must not cause a
        // reconnection, since that would free the handle used by this loop. When nothing matches
        // it is not called and search returns 0.
        riv5_error_code code = each(ld, e);
        if (code != 0)
            return code;
    }
    return 0;
}

riv5_error_code add_entry(riv5_context ctx, riv5_ldap_context *lctx, const std::string &dn,
                          Mods &mods, const char *what)
{
    // The array is fetched once, outside the closure, so a retry sends the same modifications;
    // mods must stay unchanged until run returns.
    LDAPMod **m = mods.get();
    int rc = run(ctx, lctx, [&](LDAP *ld) {
        return ldap_add_ext_s(ld, dn.c_str(), m, nullptr, nullptr);
    });
    // The handle is looked up again after run and may be null here, which map_result accepts.
    return map_result(ctx, conn_of(lctx)->ld, rc, what);
}

riv5_error_code modify_entry(riv5_context ctx, riv5_ldap_context *lctx, const std::string &dn,
                             Mods &mods, const char *what)
{
    // With nothing to change, the call succeeds without contacting the server, so it does not show
    // that the entry exists.
    if (mods.empty())
        return 0;
    LDAPMod **m = mods.get();
    int rc = run(ctx, lctx, [&](LDAP *ld) {
        return ldap_modify_ext_s(ld, dn.c_str(), m, nullptr, nullptr);
    });
    return map_result(ctx, conn_of(lctx)->ld, rc, what);
}

riv5_error_code delete_entry(riv5_context ctx, riv5_ldap_context *lctx, const std::string &dn,
                             const char *what)
{
    int rc = run(ctx, lctx, [&](LDAP *ld) { return ldap_delete_ext_s(ld, dn.c_str(), nullptr, nullptr); });
    // Deleting an entry that does not exist comes back as RIV5_KDB_NOENTRY, so a caller that
    // accepts this must test for it.
    return map_result(ctx, conn_of(lctx)->ld, rc, what);
}

}  // namespace kdbldap
