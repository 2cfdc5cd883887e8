// mirrord's process-wide settings and state, and the routines its files share.
#ifndef RIV5_SLAVE_MIRRORD_H
#define RIV5_SLAVE_MIRRORD_H

#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include <riv5.h>
#include <riv5/ap.h>
#include <riv5/kadm5_admin.h>

struct mirrord_state {
    const char *progname = "mirrord";
    const char *realm = nullptr;
    const char *srvtab = nullptr;
    int debug = 0;
    int nodaemon = 0;
    bool runonce = false;
    const char *file = "/usr/local/var/ticketsrvd/from_master";
    const char *kerb_database = nullptr;
    const char *storetool = "/usr/local/sbin/storetool";
    const char *port = "riv5_prop";
    const char *acl_file_name = "/usr/local/var/ticketsrvd/mirrord.acl";
    std::vector<char *> db_args{nullptr};  // -x values, ended by a null entry
    bool standalone = false;
    pid_t fullprop_child = -1;

    riv5_principal server = nullptr;  // host/<this host>
    std::string temp_file_name;       // the received dump while it arrives
    std::string lock_file_name;       // the lock that keeps receivers apart
    kadm5_config_params params{};
    riv5_principal client = nullptr;  // the authenticated sender of this connection
};

extern mirrord_state md;

// Receiving process of one connection (ends the process).
[[noreturn]] void doit(riv5_context ctx, int fd);

// Protocol routines of the receiving end.
// The authentication context of this connection, made by kerberos_authenticate.
riv5_auth_context mirrord_auth_context();
void kerberos_authenticate(riv5_context ctx, int fd, riv5_principal *clientp,
                           riv5_enctype *etype, const struct sockaddr_storage *from);
int authorized_principal(riv5_context ctx, riv5_principal p, riv5_enctype auth_etype);
void recv_database(riv5_context ctx, riv5_auth_context auth_context, int fd, int database_fd,
                   riv5_data *confmsg);
void send_error(riv5_context ctx, int fd, riv5_error_code err_code, const char *err_text);
[[noreturn]] void recv_error(riv5_context ctx, riv5_data *inbuf);

// The usage text on standard error, then exit 1.
[[noreturn]] void mirrord_usage();

// The incremental-propagation client; returns its final code.
riv5_error_code do_iprop(riv5_context ctx);
// The seconds to wait after *cnt busy answers or failed connections.
unsigned int backoff_from_master(unsigned int *cnt);

#endif  // RIV5_SLAVE_MIRRORD_H
