// The body of kadm5_chpass_principal_util, shared by both administration libraries; each wraps it
// with its own handle check and error barrier.
#ifndef KADM5_COMMON_CHPASS_UTIL_H
#define KADM5_COMMON_CHPASS_UTIL_H

#include "riv5/kadm5_admin.h"

namespace kadm5common {

// Changes princ's password through server_handle (reading it from the terminal with context's
// prompter when new_pw is null) and writes the text for the user into msg_ret.
kadm5_ret_t chpass_util(void *server_handle, riv5_context context, riv5_principal princ,
                        char *new_pw, char **ret_pw, char *msg_ret, unsigned int msg_len);

}  // namespace kadm5common

#endif
