// The incremental-propagation program (100423 version 1): replicas fetch the update-log entries
// after their serial number, or ask for a full resynchronisation, which a child process runs
// with storetool and mirrorsend.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <riv5/kadm5_iprop.h>
#include <riv5/kdb_log.h>
#include <riv5/klog.h>
#include <riv5int/i18n.h>
#include <riv5int/xdr.h>

#include "auth_names.h"
#include "misc.h"
#include "regsrvd.h"
#include "server_procs.h"

namespace {

const char *replystr(update_status_t s)
{
    switch (s) {
    case UPDATE_OK: return "UPDATE_OK";
    case UPDATE_ERROR: return "UPDATE_ERROR";
    case UPDATE_FULL_RESYNC_NEEDED: return "UPDATE_FULL_RESYNC_NEEDED";
    case UPDATE_BUSY: return "UPDATE_BUSY";
    case UPDATE_NIL: return "UPDATE_NIL";
    case UPDATE_PERM_DENIED: return "UPDATE_PERM_DENIED";
    default: return "<UNKNOWN_CODE>";
    }
}

void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char *fmt, ...)
{
    if (!nofork)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fflush(stderr);
}

void debprret(const char *w, update_status_t ret, kdb_sno_t sno)
{
    if (!nofork)
        return;
    switch (ret) {
    case UPDATE_OK: printf("%s: end (OK, sno=%u)\n", w, sno); break;
    case UPDATE_ERROR: printf("%s: end (ERROR)\n", w); break;
    case UPDATE_FULL_RESYNC_NEEDED: printf("%s: end (FR NEEDED)\n", w); break;
    case UPDATE_BUSY: printf("%s: end (BUSY)\n", w); break;
    case UPDATE_NIL: printf("%s: end (NIL)\n", w); break;
    case UPDATE_PERM_DENIED: printf("%s: end (PERM)\n", w); break;
    default: printf("%s: end (UNKNOWN return code (%d))\n", w, static_cast<int>(ret)); break;
    }
    fflush(stdout);
}

// The host of a kiprop/<host>@REALM client, accepted only as a host name: it reaches a command
// line and a file name.
bool getclhoststr(const char *clprinc, std::string *host)
{
    const char *slash = strchr(clprinc, '/');
    if (slash == nullptr)
        return false;
    const char *at = strchr(slash + 1, '@');
    if (at == nullptr)
        return false;
    std::string h(slash + 1, at);
    if (h.empty() || h.size() >= 256 || h[0] == '-')
        return false;
    for (char c : h) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.';
        if (!ok)
            return false;
    }
    *host = h;
    return true;
}

struct Names {
    std::string client, service;
};

// Steps common to both handlers: handle, names, the propagation right. False when the call
// stops here (status already set, line logged).
bool authorize(const char *whoami, struct rpc_svc_req *rqstp, update_status_t *status,
               Names *names)
{
    if (global_server_handle == nullptr) {
        riv5_klog_syslog(LOG_ERR, _("%s: server handle is NULL"), whoami);
        return false;
    }
    gss_buffer_desc client{}, service{};
    if (setup_gss_names(rqstp, &client, &service) < 0) {
        trace("%s: setup_gss_names failed\n", whoami);
        riv5_klog_syslog(LOG_ERR, _("%s: setup_gss_names failed"), whoami);
        return false;
    }
    OM_uint32 minor;
    names->client.assign(static_cast<const char *>(client.value), client.length);
    names->service.assign(static_cast<const char *>(service.value), service.length);
    gss_release_buffer(&minor, &client);
    gss_release_buffer(&minor, &service);
    trace("%s: clprinc=`%s'\n\tsvcprinc=`%s'\n", whoami, names->client.c_str(),
          names->service.c_str());

    auto handle = static_cast<kadm5_server_handle_t>(global_server_handle);
    riv5_principal caller = nullptr;
    bool allowed = gss_to_riv5_name(handle, rqst2name(rqstp), &caller) &&
                   kadm5int_acl_check_krb(handle->context, caller, ACL_IPROP, nullptr, nullptr);
    riv5_free_principal(handle->context, caller);
    if (!allowed) {
        *status = UPDATE_PERM_DENIED;
        trace("%s: PERMISSION DENIED: clprinc=`%s'\n\tsvcprinc=`%s'\n", whoami,
              names->client.c_str(), names->service.c_str());
        riv5_klog_syslog(LOG_NOTICE, _("Unauthorized request: %s, client=%s, service=%s, addr=%s"),
                         whoami, names->client.c_str(), names->service.c_str(),
                         client_addr(rqstp->rq_xprt).c_str());
        return false;
    }
    return true;
}

kdb_incr_result_t *iprop_get_updates_1_svc(kdb_last_t *arg, struct rpc_svc_req *rqstp)
{
    static kdb_incr_result_t ret;
    const char *whoami = "iprop_get_updates_1";
    memset(&ret, 0, sizeof(ret));
    ret.ret = UPDATE_ERROR;
    trace("%s: start, last_sno=%lu\n", whoami, static_cast<unsigned long>(arg->last_sno));

    Names names;
    if (authorize(whoami, rqstp, &ret.ret, &names)) {
        auto handle = static_cast<kadm5_server_handle_t>(global_server_handle);
        riv5_error_code kret = ulog_get_entries(handle->context, arg, &ret);
        char obuf[256];
        if (ret.ret == UPDATE_OK)
            snprintf(obuf, sizeof(obuf), "%s; Incoming SerialNo=%lu; Outgoing SerialNo=%lu",
                     replystr(ret.ret), static_cast<unsigned long>(arg->last_sno),
                     static_cast<unsigned long>(ret.lastentry.last_sno));
        else
            snprintf(obuf, sizeof(obuf), "%s; Incoming SerialNo=%lu; Outgoing SerialNo=N/A",
                     replystr(ret.ret), static_cast<unsigned long>(arg->last_sno));
        const char *msg = kret ? riv5_get_error_message(handle->context, kret) : _("success");
        trace("%s: request %s %s\n\tclprinc=`%s'\n\tsvcprinc=`%s'\n", whoami, obuf, msg,
              names.client.c_str(), names.service.c_str());
        riv5_klog_syslog(LOG_NOTICE, _("Request: %s, %s, %s, client=%s, service=%s, addr=%s"),
                         whoami, obuf, msg, names.client.c_str(), names.service.c_str(),
                         client_addr(rqstp->rq_xprt).c_str());
        if (kret)
            riv5_free_error_message(handle->context, msg);
    }
    debprret(whoami, ret.ret, ret.lastentry.last_sno);
    return &ret;
}

// The child of a full resynchronisation: dump for incremental propagation, then send.
[[noreturn]] void run_resync_child(const char *whoami, int vers, const std::string &host)
{
    signal(SIGCHLD, SIG_DFL);
    std::string iopt = "-i" + std::to_string(vers);
    trace("%s: run `%s dump %s -c %s' ...\n", whoami, storetool_path, iopt.c_str(), dump_file);
    pid_t pid = fork();
    if (pid < 0) {
        riv5_klog_syslog(LOG_ERR, _("%s: popen failed: %s"), whoami, strerror(errno));
        _exit(1);
    }
    if (pid == 0) {
        const char *argv[] = {"storetool", "dump", iopt.c_str(), "-c", dump_file, nullptr};
        execv(storetool_path, const_cast<char **>(argv));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    trace("%s: pclose=%d\n", whoami, status);
    if (status != 0) {
        if (nofork)
            perror(whoami);
        char why[64];
        if (WIFSIGNALED(status))
            snprintf(why, sizeof(why), "killed by signal %d", WTERMSIG(status));
        else
            snprintf(why, sizeof(why), "exit status %d", WEXITSTATUS(status));
        riv5_klog_syslog(LOG_ERR, _("%s: pclose(popen) failed: %s"), whoami, why);
        _exit(1);
    }
    trace("%s: exec `mirrorsend -f %s %s' ...\n", whoami, dump_file, host.c_str());
    const char *port = getenv("MIRRORSEND_PORT");
    if (port != nullptr)
        execl(mirrorsend_path, "mirrorsend", "-f", dump_file, "-P", port, host.c_str(),
              static_cast<char *>(nullptr));
    else
        execl(mirrorsend_path, "mirrorsend", "-f", dump_file, host.c_str(),
              static_cast<char *>(nullptr));
    if (nofork)
        perror(whoami);
    riv5_klog_syslog(LOG_ERR, _("%s: exec failed: %s"), whoami, strerror(errno));
    _exit(1);
}

kdb_fullresync_result_t *ipropx_resync(riv5_ui_4 vers, struct rpc_svc_req *rqstp)
{
    static kdb_fullresync_result_t ret;
    const char *whoami = "iprop_full_resync_1";
    memset(&ret, 0, sizeof(ret));
    ret.ret = UPDATE_ERROR;
    if (global_server_handle != nullptr)
        trace("%s: start\n", whoami);

    Names names;
    std::string host;
    if (!authorize(whoami, rqstp, &ret.ret, &names)) {
        // status and line already set
    } else if (!getclhoststr(names.client.c_str(), &host)) {
        riv5_klog_syslog(LOG_ERR, _("%s: getclhoststr failed"), whoami);
    } else {
        pid_t pid = fork();
        trace("%s: fork=%d (%d)\n", whoami, static_cast<int>(pid), static_cast<int>(getpid()));
        if (pid < 0) {
            int e = errno;
            if (nofork) {
                perror(whoami);
                fprintf(stderr, "%s: fork failed\n", whoami);
            }
            riv5_klog_syslog(LOG_ERR, _("%s: fork failed: %s"), whoami, strerror(e));
        } else if (pid == 0) {
            run_resync_child(whoami, static_cast<int>(vers), host);
        } else {
            watch_resync_child(pid);
            ret.ret = UPDATE_OK;
            memset(&ret.lastentry, 0, sizeof(ret.lastentry));
            std::string addr = client_addr(rqstp->rq_xprt);
            trace("%s: spawned resync process %d, client=%s, service=%s, addr=%s\n", whoami,
                  static_cast<int>(pid), names.client.c_str(), names.service.c_str(),
                  addr.c_str());
            riv5_klog_syslog(LOG_NOTICE,
                             _("Request: %s, spawned resync process %d, client=%s, service=%s, "
                               "addr=%s"),
                             whoami, static_cast<int>(pid), names.client.c_str(),
                             names.service.c_str(), addr.c_str());
        }
    }
    debprret(whoami, ret.ret, 0);
    return &ret;
}

kdb_fullresync_result_t *iprop_full_resync_1_svc(void *arg, struct rpc_svc_req *rqstp)
{
    (void)arg;
    return ipropx_resync(0, rqstp);
}

kdb_fullresync_result_t *iprop_full_resync_ext_1_svc(riv5_ui_4 *vers, struct rpc_svc_req *rqstp)
{
    return ipropx_resync(*vers, rqstp);
}

bool check_iprop_rpcsec_auth(struct rpc_svc_req *rqstp)
{
    return check_rpcsec_auth(rqstp, "kiprop", false);
}


}  // namespace

void kiprop_prog_1(struct rpc_svc_req *rqstp, RPC_SVCXPRT *transp)
{
    const char *whoami = "riv5_iprop_prog_1";
    if (!check_iprop_rpcsec_auth(rqstp)) {
        riv5_klog_syslog(LOG_ERR, _("authentication attempt failed: %s, RPC authentication flavor %d"),
                         client_addr(transp).c_str(), static_cast<int>(rqstp->rq_cred.oa_flavor));
        rpc_svcerr_weakauth(transp);
        return;
    }
    union {
        kdb_last_t last;
        riv5_ui_4 vers;
    } argument;
    memset(&argument, 0, sizeof(argument));
    rpc_xdrproc_t xargs, xres;
    void *result;
    switch (rqstp->rq_proc) {
    case 0:
        (void)rpc_svc_sendreply(transp, rpc_xdr_void, nullptr);
        return;
    case 1:
        xargs = riv5int::xdr_proc<xdr_kdb_last_t>;
        xres = riv5int::xdr_proc<xdr_kdb_incr_result_t>;
        break;
    case 2:
        xargs = rpc_xdr_void;
        xres = riv5int::xdr_proc<xdr_kdb_fullresync_result_t>;
        break;
    case 3:
        xargs = riv5int::xdr_proc<rpc_xdr_u_int32>;
        xres = riv5int::xdr_proc<xdr_kdb_fullresync_result_t>;
        break;
    default:
        riv5_klog_syslog(LOG_ERR, _("RPC unknown request: %d (%s)"),
                         static_cast<int>(rqstp->rq_proc), whoami);
        rpc_svcerr_noproc(transp);
        return;
    }
    if (!rpc_svc_getargs(transp, xargs, &argument)) {
        riv5_klog_syslog(LOG_ERR, _("RPC svc_getargs failed (%s)"), whoami);
        rpc_svcerr_decode(transp);
        return;
    }
    kdb_incr_result_t *updates = nullptr;
    if (rqstp->rq_proc == 1)
        result = updates = iprop_get_updates_1_svc(&argument.last, rqstp);
    else if (rqstp->rq_proc == 2)
        result = iprop_full_resync_1_svc(nullptr, rqstp);
    else
        result = iprop_full_resync_ext_1_svc(&argument.vers, rqstp);

    if (result != nullptr && !rpc_svc_sendreply(transp, xres, result)) {
        riv5_klog_syslog(LOG_ERR, _("RPC svc_sendreply failed (%s)"), whoami);
        rpc_svcerr_systemerr(transp);
    }
    if (!rpc_svc_freeargs(transp, xargs, &argument)) {
        riv5_klog_syslog(LOG_ERR, _("RPC svc_freeargs failed (%s)"), whoami);
        exit(1);
    }
    if (updates != nullptr && updates->ret == UPDATE_OK) {
        ulog_free_entries(updates->updates.val, static_cast<int>(updates->updates.len));
        updates->updates.val = nullptr;
        updates->updates.len = 0;
    }
}
