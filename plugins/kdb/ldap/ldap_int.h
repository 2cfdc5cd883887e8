// Internals of the directory database module shared by its files.
#ifndef KDB_LDAP_INT_H
#define KDB_LDAP_INT_H

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <ldap.h>

#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <riv5/kdb.h>
#include <riv5/kdb_err.h>
#include <riv5/kdb_ldap.h>

#include "riv5int/i18n.h"
#include "riv5int/kdb_module.h"
#include "riv5int/support.h"

namespace kdbldap {

extern const riv5_kdb_module_ops module_ops;

// ---- names of the schema ------------------------------------------------------------------
namespace attr {
inline constexpr const char *name = "riv5Name";
inline constexpr const char *canonical = "riv5CanonicalName";
inline constexpr const char *name_type = "riv5NameType";
inline constexpr const char *flags = "riv5Flags";
inline constexpr const char *max_life = "riv5MaxLife";
inline constexpr const char *max_rlife = "riv5MaxRenewLife";
inline constexpr const char *expiration = "riv5Expiration";
inline constexpr const char *pw_expiration = "riv5PwExpiration";
inline constexpr const char *last_success = "riv5LastSuccess";
inline constexpr const char *last_failed = "riv5LastFailed";
inline constexpr const char *fail_count = "riv5FailCount";
inline constexpr const char *key_data = "riv5KeyData";
inline constexpr const char *tl_data = "riv5TlData";
inline constexpr const char *e_data = "riv5EData";
inline constexpr const char *policy_ref = "riv5PolicyRef";
inline constexpr const char *search_bases = "riv5SearchBases";
inline constexpr const char *search_scope = "riv5SearchScope";
inline constexpr const char *container_ref = "riv5ContainerRef";
inline constexpr const char *kdc_servers = "riv5KdcServers";
inline constexpr const char *admin_servers = "riv5AdminServers";
inline constexpr const char *passwd_servers = "riv5PasswdServers";
}  // namespace attr

namespace oc {
inline constexpr const char *root = "riv5Root";
inline constexpr const char *realm = "riv5Realm";
inline constexpr const char *entry = "riv5Entry";
inline constexpr const char *entry_aux = "riv5EntryAux";
inline constexpr const char *pw_policy = "riv5PasswordPolicy";
inline constexpr const char *tkt_policy = "riv5TicketPolicy";
}  // namespace oc

// ---- text helpers (escape.cc) -------------------------------------------------------------
std::string dn_escape(std::string_view value);      // one attribute value inside a DN
std::string filter_escape(std::string_view value);  // one assertion value inside a filter
// Hexadecimal of either case to bytes; false on odd length or a non-hex character.
bool from_hex(std::string_view hex, std::string &out);

// ---- attribute values (values.cc) ---------------------------------------------------------
std::string int_value(int32_t v);
bool parse_int(std::string_view s, int32_t &out);
std::string time_value(uint32_t t);  // GeneralizedTime "YYYYMMDDHHMMSSZ"
bool parse_time(std::string_view s, uint32_t &out);
std::string key_data_value(uint16_t position, const riv5_key_data &k);
riv5_error_code parse_key_data(std::span<const uint8_t> v, uint16_t &position,
                               riv5_key_data &out);
std::string tl_data_value(uint16_t position, const riv5_tl_data &t);
// One stored tagged-data value: its position in the list, its type and its contents (a view of
// the value's bytes).
struct TlValue {
    uint16_t position;
    riv5_int16 type;
    std::span<const uint8_t> contents;
};
riv5_error_code parse_tl_data(std::span<const uint8_t> v, TlValue &out);
// The stored tagged-data values, in the order of their positions (values of one position in
// the order read), appended to the list at *head, count raised by each one linked. A malformed
// value links none; when memory runs out the ones linked stay in the list, the caller's to free.
riv5_error_code read_tl_list(const std::vector<std::string> &values, riv5_tl_data **head,
                             riv5_int16 &count);
std::string e_data_value(const riv5_db_entry &e);
riv5_error_code parse_e_data(std::span<const uint8_t> v, riv5_db_entry &e);

// ---- modification lists -------------------------------------------------------------------
class Mods {
public:
    // Values as bytes; an empty list with LDAP_MOD_REPLACE removes the attribute.
    void add(int op, const char *type, std::vector<std::string> values);
    void add(int op, const char *type, std::string value)
    {
        add(op, type, std::vector<std::string>{std::move(value)});
    }
    bool empty() const { return mods_.empty(); }
    LDAPMod **get();
    ~Mods();

private:
    struct One {
        int op;
        std::string type;
        std::vector<std::string> values;
    };
    std::vector<One> mods_;
    std::vector<LDAPMod> ldm_;
    std::vector<LDAPMod *> ptrs_;
    std::vector<std::vector<berval>> bvs_;
    std::vector<std::vector<berval *>> bvptrs_;
};

// ---- search results -----------------------------------------------------------------------
struct Msg {
    LDAPMessage *m = nullptr;
    Msg() = default;
    Msg(const Msg &) = delete;
    Msg &operator=(const Msg &) = delete;
    ~Msg()
    {
        if (m != nullptr)
            ldap_msgfree(m);
    }
};

// Values of one attribute of an entry (empty when absent).
std::vector<std::string> values_of(LDAP *ld, LDAPMessage *entry, const char *type);
bool first_value(LDAP *ld, LDAPMessage *entry, const char *type, std::string &out);
bool has_class(LDAP *ld, LDAPMessage *entry, const char *cls);
std::string dn_of(LDAP *ld, LDAPMessage *entry);

// ---- connection state (conn.cc) ------------------------------------------------------------
struct Conn {
    LDAP *ld = nullptr;
    std::string password;  // the bind password in use (zeroed at close)
    bool attached = false; // handed to the database library as its module
    int lock_count = 0;    // nesting of the process-local lock
    ~Conn();
};

Conn *conn_of(riv5_ldap_context *lctx);
// The module context of ctx's handle (EINVAL when none).
riv5_error_code context_of(riv5_context ctx, riv5_ldap_context **out);
riv5_error_code read_server_params(riv5_context ctx, riv5_ldap_context *lctx,
                                   const char *section, int srv_type);
riv5_error_code connect(riv5_context ctx, riv5_ldap_context *lctx);
void disconnect(riv5_ldap_context *lctx);
void free_context(riv5_ldap_context *lctx);
// A profile relation of [dbmodules] <section>, then [dbdefaults]; false when absent.
bool relation(riv5_context ctx, const char *section, const char *name, std::string &out);
// Looks the password of dn up in the service password file.
riv5_error_code service_password(riv5_context ctx, const std::string &file, const std::string &dn,
                                 std::string &out);

// Maps an LDAP result code to a library code, with the extended message.
riv5_error_code map_result(riv5_context ctx, LDAP *ld, int rc, const char *op);
// Runs op(ld) and returns its LDAP result; reconnects once and retries once when the server
// went away.
int run(riv5_context ctx, riv5_ldap_context *lctx, const std::function<int(LDAP *)> &op);

// Searches one base; every entry goes to each(ld, entry). Code of the first failure.
riv5_error_code search(riv5_context ctx, riv5_ldap_context *lctx, const std::string &base,
                       int scope, const std::string &filter, const char *const *attrs,
                       const std::function<riv5_error_code(LDAP *, LDAPMessage *)> &each,
                       const char *what);
riv5_error_code add_entry(riv5_context ctx, riv5_ldap_context *lctx, const std::string &dn,
                          Mods &mods, const char *what);
riv5_error_code modify_entry(riv5_context ctx, riv5_ldap_context *lctx, const std::string &dn,
                             Mods &mods, const char *what);
riv5_error_code delete_entry(riv5_context ctx, riv5_ldap_context *lctx, const std::string &dn,
                             const char *what);

// ---- realms (realm.cc) ---------------------------------------------------------------------
riv5_error_code read_container(riv5_context ctx, riv5_ldap_context *lctx,
                               riv5_ldap_krbcontainer_params **out);
riv5_error_code container_dn(riv5_context ctx, riv5_ldap_context *lctx, std::string &out);
riv5_error_code realm_dn(riv5_context ctx, riv5_ldap_context *lctx, std::string &out);
// Makes sure the container and realm parameters are loaded in lctx.
riv5_error_code load_realm(riv5_context ctx, riv5_ldap_context *lctx);
struct Bases {
    std::vector<std::string> dns;
    int scope = LDAP_SCOPE_SUBTREE;
};
riv5_error_code search_bases(riv5_context ctx, riv5_ldap_context *lctx, Bases &out);

// ---- principals (princ.cc) and policies (policy.cc) ----------------------------------------
riv5_error_code put_principal(riv5_context ctx, riv5_ldap_context *lctx, riv5_db_entry *entry,
                              char **args);
riv5_error_code get_principal(riv5_context ctx, riv5_ldap_context *lctx,
                              riv5_const_principal search_for, unsigned int flags,
                              riv5_db_entry **entry);
riv5_error_code delete_principal(riv5_context ctx, riv5_ldap_context *lctx,
                                 riv5_const_principal princ);
riv5_error_code rename_principal(riv5_context ctx, riv5_ldap_context *lctx,
                                 riv5_const_principal from, riv5_const_principal to,
                                 riv5_db_entry *entry);
riv5_error_code iterate(riv5_context ctx, riv5_ldap_context *lctx, const char *match,
                        riv5_error_code (*func)(riv5_pointer, riv5_db_entry *),
                        riv5_pointer arg);
riv5_error_code put_lockout(riv5_context ctx, riv5_ldap_context *lctx,
                            riv5_const_principal princ, riv5_timestamp ls, riv5_timestamp lf,
                            riv5_kvno count);
// Removes every principal of the realm found in its search bases.
riv5_error_code delete_all_principals(riv5_context ctx, riv5_ldap_context *lctx);

riv5_error_code pw_policy_store(riv5_context ctx, riv5_ldap_context *lctx, riv5_db_policy *p,
                                bool create);
riv5_error_code pw_policy_get(riv5_context ctx, riv5_ldap_context *lctx, const char *name,
                              riv5_db_policy **out);
riv5_error_code pw_policy_delete(riv5_context ctx, riv5_ldap_context *lctx, const char *name);
riv5_error_code pw_policy_iterate(riv5_context ctx, riv5_ldap_context *lctx, const char *match,
                                  riv5_error_code (*func)(riv5_pointer, riv5_db_policy *),
                                  riv5_pointer arg);

// Names of a list for the C interface; ENOMEM on failure.
riv5_error_code to_c_list(const std::vector<std::string> &in, char ***out);
char *dup_string(std::string_view s);

// Runs f and maps exceptions to codes.
template <typename F> riv5_error_code guard(F &&f)
{
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    } catch (...) {
        return RIV5_LDAP_ERROR;
    }
}

}  // namespace kdbldap

#endif
