/*
 * riv5int/net.h: locating the servers of a realm and sending requests to them over UDP and TCP
 * (shared by the protocol library's exchanges and the administration client library).
 */
#ifndef RIV5INT_NET_H
#define RIV5INT_NET_H

#include <stddef.h>
#include <sys/socket.h>

#include <riv5/types.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define RIV5INT_LOCATE_KDC 1
#define RIV5INT_LOCATE_PRIMARY_KDC 2
#define RIV5INT_LOCATE_KPASSWD 3
#define RIV5INT_LOCATE_ADMIN 4

/* One destination: transport (SOCK_DGRAM, SOCK_STREAM, or 0 for both), address, the host text
 * it came from, and whether it is one of the realm's primary KDCs. */
typedef struct {
    int socktype;
    struct sockaddr_storage addr;
    socklen_t addrlen;
    char *host;
    int primary;
} riv5int_server;

typedef struct {
    riv5int_server *servers;
    size_t nservers;
} riv5int_serverlist;

/* The ordered destinations of a service of a realm from [realms] R (kdc, primary_kdc else
 * master_kdc, kpasswd_server else admin_server or kdc hosts on port 464, admin_server).
 * socktype 0 = both. RIV5_REALM_UNKNOWN when nothing is configured, RIV5_REALM_CANT_RESOLVE
 * when no name resolves. */
riv5_error_code riv5int_locate_server(riv5_context ctx, const riv5_data *realm, int svc,
                                      int socktype, riv5int_serverlist *list);
void riv5int_free_serverlist(riv5int_serverlist *list);

/* Returns 0 to accept a reply. */
typedef riv5_error_code (*riv5int_reply_check_fn)(riv5_context ctx, const riv5_data *reply,
                                                  void *data);
/* Makes the message for one destination, once its socket exists (local address known). */
typedef riv5_error_code (*riv5int_build_fn)(riv5_context ctx, const struct sockaddr *local,
                                            int socktype, riv5_data *message, void *data);

/* Sends `message` to the realm's KDCs (the primary ones when *use_primary is nonzero) and
 * returns the first acceptable reply in *reply (free with riv5_free_data_contents). check null:
 * a KRB-ERROR or the reply type of the request is accepted. On return *use_primary tells
 * whether the answer came from a primary KDC. */
riv5_error_code riv5int_sendto_kdc(riv5_context ctx, const riv5_data *message,
                                   const riv5_data *realm, riv5_data *reply, int *use_primary,
                                   int no_udp, riv5int_reply_check_fn check, void *check_data);

/* The same engine for other services, with a message made per destination. */
riv5_error_code riv5int_sendto_server(riv5_context ctx, const riv5int_serverlist *servers,
                                      riv5int_build_fn build, void *build_data,
                                      riv5int_reply_check_fn check, void *check_data,
                                      riv5_data *reply);

/* Process-wide; when set, the sending engine reports each event as one line of text. */
extern void (*riv5int_sendtokdc_debug_handler)(const void *data, size_t len);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5INT_NET_H */
