// mirrorsend's process-wide state and the protocol routines of the sending end.
#ifndef RIV5_SLAVE_MIRRORSEND_H
#define RIV5_SLAVE_MIRRORSEND_H

#include <riv5.h>
#include <riv5/ap.h>

struct mirrorsend_state {
    const char *progname = "mirrorsend";
    const char *realm = nullptr;
    const char *file = "/usr/local/var/ticketsrvd/slave_datatrans";
    const char *port = "riv5_prop";
    const char *srvtab = nullptr;
    const char *slave_host = nullptr;
    int debug = 0;
    riv5_principal my_principal = nullptr;
    riv5_creds creds{};  // the service ticket for the replica
    riv5_address *sender_addr = nullptr;
    riv5_address *receiver_addr = nullptr;
    char *file_name = nullptr;  // the saved dump path
};

extern mirrorsend_state ms;

void kerberos_authenticate(riv5_context ctx, riv5_auth_context *auth_context, int fd,
                           riv5_principal me, riv5_creds **new_creds);
void xmit_database(riv5_context ctx, riv5_auth_context auth_context, riv5_creds *my_creds,
                   int fd, int database_fd, int in_database_size);
void send_error(riv5_context ctx, riv5_creds *my_creds, int fd, const char *err_text,
                riv5_error_code err_code);
void update_last_prop_file(const char *hostname, const char *file_name);

#endif  // RIV5_SLAVE_MIRRORSEND_H
