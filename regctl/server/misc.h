// Small pieces the administration server's services share: names cut for log lines, peer
// addresses as text, and the minimum password life.
#ifndef RIV5_REGSRVD_MISC_H
#define RIV5_REGSRVD_MISC_H

#include <stddef.h>
#include <sys/socket.h>

#include <string>

#include <riv5.h>
#include <riv5/kadm5_srv.h>

// A length over 125 becomes 125 with the suffix "..."; otherwise the suffix is "".
void trunc_name(size_t *len, const char **dots);

// The numeric host text of a socket address of either family ("<unprintable>" otherwise).
std::string peer_text(const struct sockaddr *sa);
// The same for a protocol-library full address.
std::string fulladdr_text(const riv5_fulladdr *addr);

// KADM5_PASS_TOOSOON while the principal's policy forbids a new password yet; msg (when given)
// then names the earliest time a change is allowed.
kadm5_ret_t check_min_life(void *server_handle, riv5_principal principal, char *msg_ret,
                           unsigned int msg_len);

#endif  // RIV5_REGSRVD_MISC_H
