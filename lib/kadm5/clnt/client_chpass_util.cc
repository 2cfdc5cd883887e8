// kadm5_chpass_principal_util of the client library: the change-password call to regsrvd, with the
// texts a user is shown; a quality refusal reads the principal's policy over the same connection.
#include "chpass_util.h"
#include "client_int.h"

using namespace kadm5clnt;

extern "C" kadm5_ret_t kadm5_chpass_principal_util(void *server_handle, riv5_principal princ,
                                                   char *new_pw, char **ret_pw, char *msg_ret,
                                                   unsigned int msg_len)
{
    kadm5_client_handle_t h;
    kadm5_ret_t ret = admin_handle(server_handle, &h);
    if (ret != 0)
        return ret;
    if (princ == nullptr)
        return EINVAL;
    return guard([&]() -> kadm5_ret_t {
        return kadm5common::chpass_util(server_handle, h->context, princ, new_pw, ret_pw, msg_ret,
                                        msg_len);
    });
}
