// mirrord's incremental-propagation client: it connects to regsrvd as kiprop/<this host> through
// the client-side administration library, polls for the updates that follow the replica's last
// serial, replays them into the local database and update log, and asks for a full
// resynchronisation when the primary can no longer serve the replica from its log.
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <riv5.h>
#include <riv5/kadm5_clnt.h>
#include <riv5/kadm5_iprop.h>
#include <riv5/kdb_log.h>
#include <riv5int/i18n.h>
#include <riv5int/xdr.h>

#include "mirrord.h"

namespace {

constexpr struct timeval kCallTimeout = {25, 0};
constexpr unsigned int kMaxBackoff = 300;

// Each stub keeps its result for the life of the process; the previous answer's decoded memory
// is released before the record is reused.
kdb_incr_result_t *iprop_get_updates_1(kdb_last_t *argp, RPC_CLIENT *clnt)
{
    static kdb_incr_result_t res;
    rpc_xdr_free(riv5int::xdr_proc<xdr_kdb_incr_result_t>, &res);
    memset(&res, 0, sizeof(res));
    if (rpc_clnt_call(clnt, IPROP_GET_UPDATES, riv5int::xdr_proc<xdr_kdb_last_t>,
                      argp, riv5int::xdr_proc<xdr_kdb_incr_result_t>, &res, kCallTimeout) != RPC_SUCCESS)
        return nullptr;
    return &res;
}

// Procedure 3 with dump format 1; a server without it is asked with procedure 2.
kdb_fullresync_result_t *full_resync(RPC_CLIENT *clnt)
{
    static kdb_fullresync_result_t res;
    rpc_xdr_free(riv5int::xdr_proc<xdr_kdb_fullresync_result_t>, &res);
    memset(&res, 0, sizeof(res));
    uint32_t vers = 1;
    enum rpc_clnt_stat st =
        rpc_clnt_call(clnt, IPROP_FULL_RESYNC_EXT, riv5int::xdr_proc<rpc_xdr_u_int32>,
                      &vers, riv5int::xdr_proc<xdr_kdb_fullresync_result_t>, &res, kCallTimeout);
    if (st == RPC_PROCUNAVAIL) {
        rpc_xdr_free(riv5int::xdr_proc<xdr_kdb_fullresync_result_t>, &res);
        memset(&res, 0, sizeof(res));
        st = rpc_clnt_call(clnt, IPROP_FULL_RESYNC, rpc_xdr_void,
                           nullptr, riv5int::xdr_proc<xdr_kdb_fullresync_result_t>, &res, kCallTimeout);
    }
    return st == RPC_SUCCESS ? &res : nullptr;
}

void debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void debug(const char *fmt, ...)
{
    if (!md.debug)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// Everything the client holds between set-up and clean-up.
struct Client {
    riv5_context ctx;
    char *def_realm = nullptr;
    char *iprop_svc_str = nullptr;
    char *master_svc_princstr = nullptr;
    riv5_ccache cc = nullptr;
    void *server_handle = nullptr;
    unsigned int retries = 0;
    unsigned int backoff_cnt = 0;
    time_t frrequest = 0;

    RPC_CLIENT *clnt() const
    {
        return static_cast<kadm5_client_handle_t>(server_handle)->clnt;
    }

    void destroy_handle()
    {
        if (server_handle != nullptr)
            kadm5_destroy(server_handle);
        server_handle = nullptr;
    }
};

}  // namespace

// 2^(cnt+1) seconds, at most 300 (the counter then stays where 300 was first reached).
unsigned int backoff_from_master(unsigned int *cnt)
{
    unsigned int btime = 2u << *cnt;
    if (*cnt >= 31 || btime > kMaxBackoff) {
        (*cnt)--;
        return kMaxBackoff;
    }
    return btime;
}

namespace {

// "kiprop/<admin server host>" for the realm: the administration host without its port.
kadm5_ret_t kadm5_get_kiprop_host_srv_name(riv5_context ctx, const char *realm,
                                           char **host_service_name)
{
    *host_service_name = nullptr;
    kadm5_config_params in{}, out{};
    if (realm != nullptr) {
        in.realm = const_cast<char *>(realm);
        in.mask = KADM5_CONFIG_REALM;
    }
    kadm5_ret_t ret = kadm5_get_config_params(ctx, 0, &in, &out);
    if (ret)
        return ret;
    char *host = nullptr;
    int port = 0;
    if (!(out.mask & KADM5_CONFIG_ADMIN_SERVER) || out.admin_server == nullptr)
        ret = KADM5_NO_SRV;
    else
        ret = kadm5int_split_admin_server(out.admin_server, &host, &port);
    if (ret == 0 && asprintf(host_service_name, "kiprop/%s", host) < 0) {
        *host_service_name = nullptr;
        ret = ENOMEM;
    }
    free(host);
    kadm5_free_config_params(ctx, &out);
    return ret;
}

// Set-up steps 2-7; returns 0 or the failing code (already reported).
riv5_error_code set_up(Client &c)
{
    riv5_context ctx = c.ctx;
    riv5_error_code ret;
    // With -r the client serves that realm, as the full loads do.
    if (md.realm != nullptr) {
        c.def_realm = strdup(md.realm);
        ret = c.def_realm == nullptr ? ENOMEM : 0;
    } else {
        ret = riv5_get_default_realm(ctx, &c.def_realm);
    }
    if (ret) {
        com_err(md.progname, ret, _("Unable to get default realm"));
        return ret;
    }
    char *realm_copy = strdup(c.def_realm);
    if (realm_copy == nullptr) {
        com_err(md.progname, ENOMEM, _("Unable to get default realm"));
        return ENOMEM;
    }
    free(md.params.realm);
    md.params.realm = realm_copy;
    md.params.mask |= KADM5_CONFIG_REALM;

    ret = kadm5_get_kiprop_host_srv_name(ctx, c.def_realm, &c.iprop_svc_str);
    if (ret) {
        com_err(md.progname, ret, _("%s: unable to get kiprop host based service name for realm %s\n"),
                md.progname, c.def_realm);
        return ret;
    }
    ret = riv5_cc_default(ctx, &c.cc);
    if (ret) {
        com_err(md.progname, ret, _("while opening default credentials cache"));
        return ret;
    }
    riv5_principal iprop_svc_principal = nullptr;
    ret = riv5_sname_to_principal(ctx, nullptr, "kiprop", RIV5_NT_SRV_HST, &iprop_svc_principal);
    if (ret) {
        com_err(md.progname, ret, _("while trying to construct host service principal"));
        return ret;
    }
    if (riv5_is_referral_realm(&iprop_svc_principal->realm) ||
        iprop_svc_principal->realm.length == 0 || md.realm != nullptr) {
        ret = riv5_set_principal_realm(ctx, iprop_svc_principal, c.def_realm);
        if (ret) {
            com_err(md.progname, ENOMEM, _("while determining local service principal name"));
            riv5_free_principal(ctx, iprop_svc_principal);
            return ENOMEM;
        }
    }
    ret = riv5_unparse_name(ctx, iprop_svc_principal, &c.master_svc_princstr);
    riv5_free_principal(ctx, iprop_svc_principal);
    if (ret) {
        com_err(md.progname, ret, _("while canonicalizing principal name"));
        return ret;
    }
    return 0;
}

// Connects, sleeping with back-off between failed attempts; returns only when connected.
void connect_to_master(Client &c)
{
    for (;;) {
        debug(_("Initializing kadm5 as client %s\n"), c.master_svc_princstr);
        kadm5_ret_t ret = kadm5_init_with_skey(
            c.ctx, c.master_svc_princstr, const_cast<char *>(md.srvtab), c.iprop_svc_str,
            &md.params, KADM5_STRUCT_VERSION, KADM5_API_VERSION_4, md.db_args.data(),
            &c.server_handle);
        if (ret == 0) {
            debug(_("kadm5 initialization succeeded\n"));
            c.retries = 0;
            return;
        }
        debug(_("kadm5 initialization failed!\n"));
        c.server_handle = nullptr;
        unsigned int secs = 0;
        if (ret == KADM5_RPC_ERROR) {
            c.retries++;
            com_err(md.progname, ret, _("while attempting to connect to master KDC ... retrying"));
            secs = backoff_from_master(&c.retries);
            debug(_("Sleeping %d seconds to re-initialize kadm5 (RPC ERROR)\n"), secs);
        } else if (ret == KADM5_BAD_CLIENT_PARAMS || ret == KADM5_BAD_SERVER_PARAMS) {
            com_err(md.progname, ret, _("while initializing %s interface"), md.progname);
            mirrord_usage();
        } else {
            c.retries++;
            com_err(md.progname, ret, _("while initializing %s interface, retrying"), md.progname);
            secs = backoff_from_master(&c.retries);
            debug(_("Sleeping %d seconds to re-initialize kadm5 (ticketsrvd not running?)\n"),
                  secs);
        }
        sleep(secs);
    }
}

long elapsed_us(const struct timeval &start)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return (now.tv_sec - start.tv_sec) * 1000000L + (now.tv_usec - start.tv_usec);
}

enum class Pass { next, reconnect, bail };

// Acts on a full-resynchronisation answer of the server.
Pass ask_full_resync(Client &c)
{
    time_t now = time(nullptr);
    if (c.frrequest != 0 && now - c.frrequest < static_cast<time_t>(md.params.iprop_resync_timeout))
        return Pass::next;
    c.frrequest = now;
    debug(_("Full resync needed\n"));
    syslog(LOG_INFO, _("mirrord: Full resync needed."));
    kdb_fullresync_result_t *full_ret = full_resync(c.clnt());
    if (full_ret == nullptr) {
        rpc_clnt_perror(c.clnt(), _("iprop_full_resync call failed"));
        c.destroy_handle();
        return Pass::reconnect;
    }
    switch (full_ret->ret) {
    case UPDATE_OK:
        debug(_("Full resync request granted\n"));
        syslog(LOG_INFO, _("Full resync request granted."));
        c.backoff_cnt = 0;
        return Pass::next;
    case UPDATE_BUSY:
        debug(_("Exponential backoff\n"));
        c.backoff_cnt++;
        return Pass::next;
    case UPDATE_PERM_DENIED:
        debug(_("Full resync permission denied\n"));
        syslog(LOG_ERR, _("Full resync, permission denied."));
        return Pass::bail;
    case UPDATE_ERROR:
        debug(_("Full resync error from master\n"));
        syslog(LOG_ERR, _(" Full resync, error returned from master KDC."));
        return Pass::bail;
    default:
        c.backoff_cnt = 0;
        debug(_("Full resync invalid result from master\n"));
        syslog(LOG_ERR, _("Full resync, invalid return from master KDC."));
        return Pass::next;
    }
}

// One poll: asks for the updates after the local log's last entry and acts on the answer.
Pass poll_once(Client &c, kdb_log_context *log_ctx)
{
    kdb_last_t mylast{};
    mylast.last_sno = log_ctx->header->last_serial;
    mylast.last_time.seconds = log_ctx->header->last_time.seconds;
    mylast.last_time.useconds = log_ctx->header->last_time.useconds;
    debug(_("Calling iprop_get_updates_1()\n"));
    struct timeval start;
    gettimeofday(&start, nullptr);

    kdb_incr_result_t *incr_ret = iprop_get_updates_1(&mylast, c.clnt());
    if (incr_ret == nullptr) {
        rpc_clnt_perror(c.clnt(), _("iprop_get_updates call failed"));
        c.destroy_handle();
        debug(_("Reinitializing iprop because get updates failed\n"));
        return Pass::reconnect;
    }

    switch (incr_ret->ret) {
    case UPDATE_OK: {
        c.backoff_cnt = 0;
        c.frrequest = 0;
        debug(_("Got incremental updates from the master\n"));
        riv5_error_code ret = ulog_replay(c.ctx, incr_ret, md.db_args.data());
        if (ret) {
            const char *msg = riv5_get_error_message(c.ctx, ret);
            debug(_("ulog_replay failed (%s), updates not registered\n"), msg);
            syslog(LOG_ERR, _("ulog_replay failed (%s), updates not registered."), msg);
            riv5_free_error_message(c.ctx, msg);
            return Pass::next;
        }
        long us = elapsed_us(start);
        syslog(LOG_INFO, _("Incremental updates: %d updates / %lu us"),
               static_cast<int>(incr_ret->updates.len), static_cast<unsigned long>(us));
        debug(_("Incremental updates: %d updates / %lu us\n"),
              static_cast<int>(incr_ret->updates.len), static_cast<unsigned long>(us));
        return Pass::next;
    }
    case UPDATE_ERROR:
        debug(_("get_updates error from master\n"));
        syslog(LOG_ERR, _("get_updates, error returned from master KDC."));
        return Pass::bail;
    case UPDATE_FULL_RESYNC_NEEDED:
        return ask_full_resync(c);
    case UPDATE_BUSY:
        debug(_("get_updates master busy; backoff\n"));
        c.backoff_cnt++;
        return Pass::next;
    case UPDATE_NIL:
        debug(_("KDC is synchronized with master.\n"));
        c.backoff_cnt = 0;
        c.frrequest = 0;
        return Pass::next;
    case UPDATE_PERM_DENIED:
        debug(_("get_updates permission denied\n"));
        syslog(LOG_ERR, _("get_updates, permission denied."));
        return Pass::bail;
    default:
        c.backoff_cnt = 0;
        debug(_("get_updates invalid result from master\n"));
        syslog(LOG_ERR, _("get_updates, invalid return from master KDC."));
        return Pass::next;
    }
}

}  // namespace

riv5_error_code do_iprop(riv5_context ctx)
{
    debug(_("Incremental propagation enabled\n"));
    unsigned int pollin = md.params.iprop_poll_time != 0
                              ? static_cast<unsigned int>(md.params.iprop_poll_time)
                              : 10;
    kdb_log_context *log_ctx = ulog_get_context(ctx);

    Client c{ctx};
    riv5_error_code ret = set_up(c);
    if (ret == 0) {
        bool connected = false;
        for (;;) {
            if (!connected) {
                connect_to_master(c);
                connected = true;
            }
            Pass p = poll_once(c, log_ctx);
            if (p == Pass::reconnect) {
                connected = false;
                continue;
            }
            if (p == Pass::bail) {
                debug(_("ERROR returned by master, bailing\n"));
                syslog(LOG_ERR, _("ERROR returned by master KDC, bailing.\n"));
                break;
            }
            if (md.runonce)
                break;
            if (c.backoff_cnt > 0) {
                unsigned int secs = backoff_from_master(&c.backoff_cnt);
                debug(_("Busy signal received from master, backoff for %d secs\n"), secs);
                sleep(secs);
            } else {
                debug(_("Waiting for %d seconds before checking for updates again\n"), pollin);
                sleep(pollin);
            }
        }
        ret = md.runonce ? 0 : 1;
    }

    // Clean-up.
    free(c.master_svc_princstr);
    free(c.iprop_svc_str);
    if (c.cc != nullptr) {
        riv5_error_code cret = riv5_cc_close(ctx, c.cc);
        if (cret) {
            com_err(md.progname, cret, _("while closing default ccache"));
            ret = cret;
        }
    }
    riv5_free_default_realm(ctx, c.def_realm);
    c.destroy_handle();
    return ret;
}
