// kadm5_chpass_principal_util of the server library: a direct password change with its texts.
#include "chpass_util.h"
#include "server_int.h"

using namespace kadm5srv;

extern "C" kadm5_ret_t kadm5_chpass_principal_util(void *server_handle, riv5_principal princ,
                                                   char *new_pw, char **ret_pw, char *msg_ret,
                                                   unsigned int msg_len) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    return run(h, [&]() -> kadm5_ret_t {
        return kadm5common::chpass_util(server_handle, h->context, princ, new_pw, ret_pw, msg_ret,
                                        msg_len);
    });
}
