// becomeuser: the shared state, holders and routines of the switch-user program.
#ifndef BECOMEUSER_BECOMEUSER_H
#define BECOMEUSER_BECOMEUSER_H

#include <stdio.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <riv5.h>

namespace becomeuser {

// Process-wide state.
extern riv5_context ctx;
extern const char *prog_name;
extern uid_t source_uid;
extern uid_t target_uid;
extern bool quiet;
extern std::string gb_err;          // last command-resolution error met while choosing a principal
extern std::string k5login_path;
extern std::string k5users_path;

// Ticket request options.
struct SwitchOptions {
    riv5_flags opt = 0;          // 0x40000000 forwardable, 0x10000000 proxiable, 0x00800000 renewable
    riv5_deltat lifetime = 43200;
    riv5_deltat rlife = 0;
    bool princ_given = false;
};

constexpr riv5_flags kOptForwardable = 0x40000000;
constexpr riv5_flags kOptProxiable = 0x10000000;
constexpr riv5_flags kOptRenewable = 0x00800000;

// Cache lookups match the client and the server by name only, with a supported key type.
constexpr riv5_flags kMatchFlags = RIV5_TC_MATCH_SRV_NAMEONLY | RIV5_TC_SUPPORTED_KTYPES;

// The search path of bare command names in ".k5users".
constexpr const char *kCmdPath = "/bin /local/bin";

// ---- Holders of library objects (released with the process-wide context) -------------------

struct PrincipalFree {
    void operator()(riv5_principal p) const { riv5_free_principal(ctx, p); }
};
using Principal = std::unique_ptr<riv5_principal_data, PrincipalFree>;

struct StringFree {
    void operator()(char *s) const { riv5_free_unparsed_name(ctx, s); }
};
using Unparsed = std::unique_ptr<char, StringFree>;

// A credential list: copies of credentials, released together.
struct CredsFree {
    void operator()(riv5_creds *c) const { riv5_free_creds(ctx, c); }
};
using CredList = std::vector<std::unique_ptr<riv5_creds, CredsFree>>;

// A credential cache handle that is closed (not destroyed) when it goes.
struct CacheClose {
    void operator()(struct _riv5_ccache *c) const { riv5_cc_close(ctx, c); }
};
using Cache = std::unique_ptr<struct _riv5_ccache, CacheClose>;

// ---- Small system helpers (sys.cc) ----------------------------------------------------------

// The formatted text; on failure the system error is printed after the program name, exit 1.
std::string xasprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The file part of a cache name ("FILE:/tmp/x" gives "/tmp/x"; a name without a type as is).
std::string cache_file_path(const std::string &name);
bool file_exists(const std::string &path);
// seteuid(0) then seteuid(uid): the system error code, 0 on success.
int become_euid(uid_t uid);

// ---- Expiry and credential lists (Part of the cache copying, ccache_copy.cc) ----------------

riv5_error_code check_exp(const riv5_ticket_times &times);
riv5_error_code get_nonexp_tkts(riv5_ccache cc, CredList &out);
bool find_princ_in_cred_list(const CredList &list, riv5_const_principal princ);

// The source cache: a handle and whether its file was there (and kept open) at start.
struct SourceCache {
    riv5_ccache cc = nullptr;
    bool present = false;
};

riv5_error_code ccache_copy(const SourceCache &src, const std::string &target_name,
                            riv5_const_principal princ, bool restricted, Cache &target,
                            bool &stored);
riv5_error_code ccache_filter(riv5_ccache cc, riv5_const_principal princ);

// ---- Authorization files (authorization.cc) -------------------------------------------------

void init_auth_names(const std::string &home);

// The outcome of an authorization decision.
struct Authz {
    bool ok = false;
    std::optional<std::string> resolved;   // resolved command
    std::optional<std::string> error;      // command-resolution error text
    bool by_command_list = false;          // a ".k5users" command list allowed the command
};

riv5_error_code authorization(riv5_const_principal princ, const std::string &luser,
                              const char *cmd, Authz &out);

// An authorization file opened for reading, line by line from its current position.
struct LineFile {
    FILE *fp = nullptr;
    LineFile() = default;
    LineFile(const LineFile &) = delete;
    LineFile &operator=(const LineFile &) = delete;
    ~LineFile();
    // 0 with the next line (its newline removed), 0 with none at the end, or ENOMEM.
    riv5_error_code get_line(std::optional<std::string> &line);
};

std::unique_ptr<LineFile> open_auth_file(const std::string &path, uid_t owner, bool &usable);
riv5_error_code k5users_lookup(LineFile &f, const std::string &princ, const char *cmd,
                               bool &found, Authz &out);
riv5_error_code get_all_princ_from_file(LineFile &f, std::vector<std::string> &out);
void rewind_auth_file(LineFile &f);
// Opens the target's files that exist; false when one of them cannot be opened or has a foreign
// owner (then nobody is authorized).
bool open_auth_files(uid_t owner, std::unique_ptr<LineFile> &login, std::unique_ptr<LineFile> &users);

// Token helpers (exposed for tests).
std::optional<std::string> get_first_token(const std::string &line, size_t &rest);
std::optional<std::string> get_next_token(const std::string &line, size_t &rest);
bool fcmd_resolve(const std::string &entry, std::vector<std::string> &cands, std::string &err);
bool match_commands(const std::string &entry, const std::string &cmd, bool &match,
                    std::string &resolved, std::string &err);

// ---- Principal choice (best_princ.cc) -------------------------------------------------------

riv5_error_code get_best_princ_for_target(uid_t src_uid, uid_t tgt_uid, const std::string &src_user,
                                          const std::string &tgt_user, const SourceCache &src,
                                          const SwitchOptions &opts, const char *cmd,
                                          const char *hostname, Principal &princ,
                                          bool &not_authorized);
riv5_error_code becomeuser_tgtname(const riv5_data &server, const riv5_data &client,
                                   Principal &out);

// ---- Ticket authentication (auth_check.cc) --------------------------------------------------

bool auth_check(riv5_const_principal client, const char *hostname, const SwitchOptions &opts,
                const std::string &target_user, riv5_ccache cc, bool &path_passwd,
                uid_t tgt_uid);
bool get_tkt_via_passwd(riv5_ccache cc, riv5_const_principal client, riv5_const_principal server,
                        const SwitchOptions &opts, bool &zero_password);

}  // namespace becomeuser

#endif  // BECOMEUSER_BECOMEUSER_H
