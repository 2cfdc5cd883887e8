// regsrvd: the administration server. One event loop serves the administration RPC program,
// the password-change service and, with incremental propagation on, the propagation program.
#include <errno.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_riv5.h>
#include <riv5/kadm5_iprop.h>
#include <riv5/kadm5_rpc.h>
#include <riv5/kdb.h>
#include <riv5/kdb_log.h>
#include <riv5/klog.h>
#include <riv5/rpc_gss.h>
#include <riv5int/i18n.h>

#include "net_server.h"
#include "pidfile.h"
#include "regsrvd.h"

void *global_server_handle = nullptr;
gss_name_t gss_changepw_name = GSS_C_NO_NAME;
int nofork = 0;
const char *storetool_path = "/usr/local/sbin/storetool";
const char *mirrorsend_path = "/usr/local/sbin/mirrorsend";
const char *dump_file = "/usr/local/var/ticketsrvd/slave_datatrans";

namespace {

const char *whoami = "regsrvd";
rpc_svcauth_gssapi_name names[4];

[[noreturn]] void usage()
{
    fprintf(stderr, "%s",
            _("Usage: regsrvd [-x db_args]* [-r realm] [-m] [-nofork] [-port port-number]\n"
              "\t\t[-p path-to-storetool] [-F dump-file]\n"
              "\t\t[-K path-to-mirrorsend] [-P pid_file]\n"
              "\nwhere,\n\t[-x db_args]* - any number of database specific arguments.\n"
              "\t\t\tLook at each database documentation for supported arguments\n"));
    exit(1);
}

void display_status_1(const char *m, OM_uint32 code, int type)
{
    OM_uint32 minor, msg_ctx = 0;
    do {
        gss_buffer_desc msg{};
        if (gss_display_status(&minor, code, type, GSS_C_NULL_OID, &msg_ctx, &msg) !=
            GSS_S_COMPLETE)
            break;
        fprintf(stderr, _("GSS-API error %s: %s\n"), m, static_cast<char *>(msg.value));
        gss_release_buffer(&minor, &msg);
    } while (msg_ctx != 0);
}

// A resynchronisation child has ended (the loop has reaped it): log how.
void resync_child_ended(verto_ctx *, verto_ev *ev)
{
    int pid = static_cast<int>(verto_get_proc(ev));
    int status = verto_get_proc_status(ev);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        riv5_klog_syslog(LOG_NOTICE, _("resync process %d exited with status 0"), pid);
    else if (WIFEXITED(status))
        riv5_klog_syslog(LOG_ERR, _("resync process %d exited with status %d"), pid,
                         WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        riv5_klog_syslog(LOG_ERR, _("resync process %d killed by signal %d"), pid,
                         WTERMSIG(status));
}

verto_ctx *server_loop = nullptr;

}  // namespace

// The event loop reaps each resynchronisation child through a child event (the loop owns
// SIGCHLD, so a signal event for it would never fire).
void watch_resync_child(pid_t pid)
{
    if (server_loop == nullptr ||
        verto_add_child(server_loop, VERTO_EV_FLAG_NONE, resync_child_ended, pid) == nullptr)
        riv5_klog_syslog(LOG_ERR, _("resync process %d cannot be watched"), static_cast<int>(pid));
}

int main(int argc, char **argv)
{
    setlocale(LC_ALL, "");
    setvbuf(stderr, nullptr, _IONBF, 0);
    riv5int_i18n_init();

    OM_uint32 major, minor;
    gss_OID nt_riv5_name_oid = GSS_C_NO_OID;
    gss_buffer_desc oid_text;
    oid_text.value = const_cast<char *>("{1 2 840 113554 1 2 2 1}");
    oid_text.length = strlen(static_cast<char *>(oid_text.value));
    major = gss_str_to_oid(&minor, &oid_text, &nt_riv5_name_oid);
    if (major != GSS_S_COMPLETE) {
        fprintf(stderr, "%s", _("Couldn't create RIV5 Name NameType OID\n"));
        display_status_1("str_to_oid", major, GSS_C_GSS_CODE);
        display_status_1("str_to_oid", minor, GSS_C_MECH_CODE);
        exit(1);
    }
    for (auto &n : names) {
        n.name = nullptr;
        n.type = nt_riv5_name_oid;
    }
    const char *slash = strrchr(argv[0], '/');
    whoami = slash != nullptr ? slash + 1 : argv[0];

    kadm5_config_params params{};
    std::vector<char *> db_args;
    const char *pid_file = nullptr;
    bool strong_random = true;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> char * {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "-x") {
            try {
                db_args.push_back(value());
            } catch (...) {
                fprintf(stderr, _("%s: cannot initialize. Not enough memory\n"), whoami);
                exit(1);
            }
        } else if (a == "-r") {
            params.realm = value();
            params.mask |= KADM5_CONFIG_REALM;
        } else if (a == "-m") {
            params.mkey_from_kbd = 1;
            params.mask |= KADM5_CONFIG_MKEY_FROM_KBD;
        } else if (a == "-nofork") {
            nofork = 1;
        } else if (a == "-port") {
            params.admin_port = atoi(value());
            params.mask |= KADM5_CONFIG_ADMIN_PORT;
        } else if (a == "-P") {
            pid_file = value();
        } else if (a == "-W") {
            strong_random = false;
        } else if (a == "-p") {
            storetool_path = value();
        } else if (a == "-F") {
            dump_file = value();
        } else if (a == "-K") {
            mirrorsend_path = value();
        } else {
            usage();
        }
    }
    db_args.push_back(nullptr);

    riv5_context context = nullptr;
    riv5_error_code ret = kadm5_init_riv5_context(&context);
    if (ret) {
        fprintf(stderr, _("%s: %s while initializing context, aborting\n"), whoami,
                error_message(ret));
        exit(1);
    }
    riv5_klog_init(context, "admin_server", whoami, 1);

    auto fail_text = [&](riv5_error_code code) {
        const char *m = riv5_get_error_message(context, code);
        std::string s = m != nullptr ? m : "";
        riv5_free_error_message(context, m);
        return s;
    };

    ret = kadm5_init(context, const_cast<char *>("regsrvd"), nullptr, nullptr, &params,
                     KADM5_STRUCT_VERSION, KADM5_API_VERSION_4, db_args.data(),
                     &global_server_handle);
    if (ret) {
        std::string m = fail_text(ret);
        riv5_klog_syslog(LOG_ERR, _("%s while initializing, aborting"), m.c_str());
        fprintf(stderr, _("%s: %s while initializing, aborting\n"), whoami, m.c_str());
        riv5_klog_close(context);
        exit(1);
    }
    auto handle = static_cast<kadm5_server_handle_t>(global_server_handle);

    ret = kadm5_get_config_params(context, 1, &params, &params);
    if (ret) {
        std::string m = fail_text(ret);
        riv5_klog_syslog(LOG_ERR, _("%s: %s while initializing, aborting"), whoami, m.c_str());
        fprintf(stderr, _("%s: %s while initializing, aborting\n"), whoami, m.c_str());
        kadm5_destroy(global_server_handle);
        riv5_klog_close(context);
        exit(1);
    }
    const long required = KADM5_CONFIG_REALM | KADM5_CONFIG_ACL_FILE;
    if ((params.mask & required) != required) {
        unsigned long missing = static_cast<unsigned long>((params.mask & required) ^ required);
        riv5_klog_syslog(LOG_ERR,
                         _("%s: Missing required configuration values (%lx) while initializing, "
                           "aborting"),
                         whoami, missing);
        fprintf(stderr,
                _("%s: Missing required configuration values (%lx) while initializing, "
                  "aborting\n"),
                whoami, missing);
        riv5_klog_close(context);
        kadm5_destroy(global_server_handle);
        exit(1);
    }

    verto_ctx *vctx = loop_init(VERTO_EV_TYPE_SIGNAL | VERTO_EV_TYPE_CHILD);
    auto shutdown_early = [&](bool destroy) {
        loop_free(vctx);
        if (destroy)
            kadm5_destroy(global_server_handle);
        riv5_klog_close(context);
        exit(1);
    };
    if (vctx == nullptr) {
        riv5_klog_syslog(LOG_ERR, _("%s: could not initialize loop, aborting"), whoami);
        fprintf(stderr, _("%s: could not initialize loop, aborting\n"), whoami);
        kadm5_destroy(global_server_handle);
        riv5_klog_close(context);
        exit(1);
    }
    ret = loop_setup_signals(vctx, global_server_handle, nullptr);
    if (ret) {
        std::string m = fail_text(ret);
        riv5_klog_syslog(LOG_ERR, _("%s: %s while initializing signal handlers, aborting"), whoami,
                         m.c_str());
        fprintf(stderr, _("%s: %s while initializing signal handlers, aborting\n"), whoami,
                m.c_str());
        shutdown_early(true);
    }
    server_loop = vctx;

    const kadm5_config_params &hp = handle->params;
    ret = loop_add_udp_port(hp.kpasswd_port);
    if (!ret)
        ret = loop_add_tcp_port(hp.kpasswd_port);
    if (!ret)
        ret = loop_add_rpc_service(hp.admin_port, KADM5_RPC_PROG, KADM5_RPC_VERS, kadm_1);
    if (!ret && hp.iprop_enabled)
        ret = loop_add_rpc_service(hp.iprop_port, RIV5_IPROP_PROG, RIV5_IPROP_VERS, kiprop_prog_1);
    if (!ret)
        ret = loop_setup_routing_socket(vctx, global_server_handle, whoami);
    if (!ret)
        ret = loop_setup_network(vctx, global_server_handle, whoami);
    if (ret) {
        std::string m = fail_text(ret);
        riv5_klog_syslog(LOG_ERR, _("%s: %s while initializing network, aborting"), whoami,
                         m.c_str());
        fprintf(stderr, _("%s: %s while initializing network, aborting\n"), whoami, m.c_str());
        shutdown_early(true);
    }

    auto build_name = [&](const char *service) -> char * {
        std::string n = params.realm != nullptr ? std::string(service) + "@" + params.realm
                                                : std::string(service);
        return strdup(n.c_str());
    };
    names[0].name = build_name("regctl/admin");
    names[1].name = build_name("regctl/changepw");
    if (names[0].name == nullptr || names[1].name == nullptr) {
        riv5_klog_syslog(LOG_ERR, "%s", _("Cannot build GSS-API authentication names, failing."));
        fprintf(stderr, _("%s: Cannot build GSS-API authentication names.\n"), whoami);
        shutdown_early(true);
    }

    riv5_context hctx = handle->context;
    const char *keytab_step = nullptr;
    ret = riv5_ktkdb_set_context(hctx);
    if (ret)
        keytab_step = _("Can't set kdb keytab's internal context.");
    if (!ret) {
        ret = riv5_kt_register(context, &riv5_kt_kdb_ops);
        if (ret == RIV5_KT_TYPE_EXISTS)
            ret = 0;
        if (ret)
            keytab_step = _("Can't register kdb keytab.");
    }
    if (!ret && riv5_gss_register_acceptor_identity("KDB:") != GSS_S_COMPLETE) {
        ret = KADM5_FAILURE;
        keytab_step = _("Can't register acceptor keytab.");
    }
    if (ret) {
        riv5_klog_syslog(LOG_ERR, "%s", keytab_step);
        riv5_klog_syslog(LOG_ERR, "%s", fail_text(ret).c_str());
        fprintf(stderr, _("%s: Can't set up keytab for RPC.\n"), whoami);
        shutdown_early(true);
    }

    if (!rpc_svcauth_gssapi_set_names(names, 2)) {
        riv5_klog_syslog(LOG_ERR, "%s",
                         _("Cannot set GSS-API authentication names (keytab not present?), "
                           "failing."));
        fprintf(stderr, _("%s: Cannot set GSS-API authentication names.\n"), whoami);
        rpc_svcauth_gssapi_unset_names();
        shutdown_early(true);
    }

    // Without this name the change-password limits could not be enforced: do not serve.
    gss_buffer_desc in_buf;
    in_buf.value = names[1].name;
    in_buf.length = strlen(names[1].name) + 1;
    major = gss_import_name(&minor, &in_buf, nt_riv5_name_oid, &gss_changepw_name);
    if (major != GSS_S_COMPLETE) {
        riv5_klog_syslog(LOG_ERR, "%s", _("Cannot build GSS-API authentication names, failing."));
        fprintf(stderr, _("%s: Cannot build GSS-API authentication names.\n"), whoami);
        rpc_svcauth_gssapi_unset_names();
        shutdown_early(true);
    }

    rpc_svcauth_gssapi_set_log_badauth_func(log_badauth, nullptr);
    rpc_svcauth_gssapi_set_log_badverf_func(log_badverf, nullptr);
    rpc_svcauth_gssapi_set_log_miscerr_func(log_miscerr, nullptr);
    rpc_svcauth_gss_set_log_badauth_func(log_badauth, nullptr);
    rpc_svcauth_gss_set_log_badverf_func(log_badverf, nullptr);
    rpc_svcauth_gss_set_log_miscerr_func(log_miscerr, nullptr);

    if (!rpc_svcauth_gss_set_svc_name(GSS_C_NO_NAME)) {
        fprintf(stderr, _("%s: Cannot initialize RPCSEC_GSS service name.\n"), whoami);
        loop_free(vctx);
        exit(1);
    }
    // Administration calls carry passwords and keys: privacy only. Propagation accepts
    // integrity as well.
    rpc_svcauth_gss_set_min_service(KADM5_RPC_PROG, KADM5_RPC_VERS, rpc_gss_svc_privacy);
    rpc_svcauth_gss_set_min_service(RIV5_IPROP_PROG, RIV5_IPROP_VERS, rpc_gss_svc_integrity);

    auto cleanup_18 = [&]() {
        rpc_svcauth_gssapi_unset_names();
        shutdown_early(true);
    };
    ret = kadm5int_acl_init(context, params.acl_file);
    if (ret) {
        std::string m = fail_text(ret);
        riv5_klog_syslog(LOG_ERR, _("Cannot initialize acl file: %s"), m.c_str());
        fprintf(stderr, _("%s: Cannot initialize acl file: %s\n"), whoami, m.c_str());
        cleanup_18();
    }

    if (!nofork && daemon(0, 0) != 0) {
        int e = errno;
        riv5_klog_syslog(LOG_ERR, _("Cannot detach from tty: %s"), strerror(e));
        fprintf(stderr, _("%s: Cannot detach from tty: %s\n"), whoami, strerror(e));
        cleanup_18();
    }
    if (pid_file != nullptr) {
        int e = write_pid_file(pid_file);
        if (e) {
            riv5_klog_syslog(LOG_ERR, _("Cannot create PID file %s: %s"), pid_file,
                             error_message(e));
            cleanup_18();
        }
    }

    riv5_klog_syslog(LOG_INFO, "%s", _("Seeding random number generator"));
    ret = riv5_c_random_os_entropy(context, strong_random ? 1 : 0, nullptr);
    if (ret) {
        riv5_klog_syslog(LOG_ERR, _("Error getting random seed: %s, aborting"),
                         fail_text(ret).c_str());
        cleanup_18();
    }

    ulog_set_role(hctx, hp.iprop_enabled == 1 ? IPROP_MASTER : IPROP_NULL_ROLE);
    kdb_log_context *log_ctx = ulog_get_context(hctx);
    if (log_ctx != nullptr && log_ctx->role == IPROP_MASTER) {
        ret = ulog_map(hctx, hp.iprop_logfile, hp.iprop_ulogsize, FKADMINSRV, db_args.data());
        if (ret) {
            std::string m = fail_text(ret);
            fprintf(stderr, _("%s: %s while mapping update log (`%s.ulog')\n"), whoami, m.c_str(),
                    params.dbname);
            riv5_klog_syslog(LOG_ERR, _("%s while mapping update log (`%s.ulog')"), m.c_str(),
                             params.dbname);
            loop_free(vctx);
            riv5_klog_close(context);
            exit(1);
        }
        if (nofork)
            fprintf(stderr, _("%s: create IPROP svc (PROG=%d, VERS=%d)\n"), whoami, RIV5_IPROP_PROG,
                    RIV5_IPROP_VERS);
    }

    riv5_klog_syslog(LOG_INFO, "%s", _("starting"));
    if (nofork)
        fprintf(stderr, _("%s: starting...\n"), whoami);
    verto_run(vctx);

    riv5_klog_syslog(LOG_INFO, "%s", _("finished, exiting"));
    rpc_svcauth_gssapi_unset_names();
    kadm5_destroy(global_server_handle);
    loop_free(vctx);
    kadm5int_acl_finish(context);
    if (gss_changepw_name != GSS_C_NO_NAME)
        gss_release_name(&minor, &gss_changepw_name);
    for (auto &n : names)
        free(n.name);
    gss_release_oid(&minor, &nt_riv5_name_oid);
    riv5_klog_close(context);
    riv5_free_context(context);
    exit(2);
}
