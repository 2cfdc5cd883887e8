// String attributes and privileges.
#include <cstdlib>

#include "server_int.h"

using namespace kadm5srv;

extern "C" {

kadm5_ret_t kadm5_get_strings(void *server_handle, riv5_principal principal,
                              riv5_string_attr **strings_out, int *count_out) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    if (principal == nullptr || strings_out == nullptr || count_out == nullptr) return EINVAL;
    *strings_out = nullptr;
    *count_out = 0;
    return run(h, [&]() -> kadm5_ret_t {
        Entry e;
        kadm5_ret_t r = get_entry(h, principal, &e);
        if (r != 0) return r;
        return riv5_dbe_get_strings(h->context, e.get(), strings_out, count_out);
    });
}

kadm5_ret_t kadm5_set_string(void *server_handle, riv5_principal principal, const char *key,
                             const char *value) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    if (principal == nullptr || key == nullptr || *key == '\0') return EINVAL;
    return locked(h, [&]() -> kadm5_ret_t {
        Entry e;
        kadm5_ret_t r = get_entry(h, principal, &e);
        if (r != 0) return r;
        if ((r = riv5_dbe_set_string(h->context, e.get(), key, value)) != 0) return r;
        if ((r = set_mod_data(h, e.get())) != 0) return r;
        e->mask = KADM5_TL_DATA | KADM5_MOD_TIME | KADM5_MOD_NAME;
        return riv5_db_put_principal(h->context, e.get());
    });
}


kadm5_ret_t kadm5_get_privs(void *server_handle, long *privs) {
    kadm5_server_handle_t h;
    kadm5_ret_t ret = check_handle(server_handle, &h);
    if (ret != 0) return ret;
    if (privs == nullptr) return EINVAL;
    if (!kadm5int_acl_loaded()) {
        *privs = KADM5_PRIV_GET | KADM5_PRIV_ADD | KADM5_PRIV_MODIFY | KADM5_PRIV_DELETE;
        return 0;
    }
    riv5_context ctx = h->context;
    riv5_principal who = h->current_caller;
    // Starts with no rights and adds one bit for each check that passes, so inquire and modify
    // alone give KADM5_PRIV_GET | KADM5_PRIV_MODIFY.
    long p = 0;
    if (kadm5int_acl_check_krb(ctx, who, ACL_INQUIRE, nullptr, nullptr)) p |= KADM5_PRIV_GET;
    if (kadm5int_acl_check_krb(ctx, who, ACL_ADD, nullptr, nullptr)) p |= KADM5_PRIV_ADD;
    if (kadm5int_acl_check_krb(ctx, who, ACL_MODIFY, nullptr, nullptr)) p |= KADM5_PRIV_MODIFY;
    if (kadm5int_acl_check_krb(ctx, who, ACL_DELETE, nullptr, nullptr)) p |= KADM5_PRIV_DELETE;
    *privs = p;
    return 0;
}

}  // extern "C"
