// Helpers shared by the administration, password-change and propagation services.
#include "misc.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <time.h>

#include <riv5/kadm5_admin.h>

void trunc_name(size_t *len, const char **dots)
{
    *dots = *len > 125 ? "..." : "";
    if (*len > 125)
        *len = 125;
}

std::string peer_text(const struct sockaddr *sa)
{
    char host[NI_MAXHOST];
    socklen_t len;
    if (sa == nullptr)
        return "<unprintable>";
    if (sa->sa_family == AF_INET)
        len = sizeof(sockaddr_in);
    else if (sa->sa_family == AF_INET6)
        len = sizeof(sockaddr_in6);
    else
        return "<unprintable>";
    if (getnameinfo(sa, len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0)
        return "<unprintable>";
    return host;
}

std::string fulladdr_text(const riv5_fulladdr *addr)
{
    if (addr == nullptr || addr->address == nullptr)
        return "<unprintable>";
    sockaddr_storage ss{};
    const riv5_address &a = *addr->address;
    if (a.addrtype == ADDRTYPE_INET && a.length == 4) {
        auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr, a.contents, 4);
        sin->sin_port = static_cast<in_port_t>(addr->port);
    } else if (a.addrtype == ADDRTYPE_INET6 && a.length == 16) {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, a.contents, 16);
        sin6->sin6_port = static_cast<in_port_t>(addr->port);
    } else {
        return "<unprintable>";
    }
    std::string text = peer_text(reinterpret_cast<sockaddr *>(&ss));
    return text.size() > 100 ? text.substr(0, 100) : text;
}

kadm5_ret_t check_min_life(void *server_handle, riv5_principal principal, char *msg_ret,
                           unsigned int msg_len)
{
    auto handle = static_cast<kadm5_server_handle_t>(server_handle);
    if (msg_ret != nullptr && msg_len > 0)
        *msg_ret = '\0';

    riv5_timestamp now;
    kadm5_ret_t ret = riv5_timeofday(handle->context, &now);
    if (ret)
        return ret;
    kadm5_principal_ent_rec princ{};
    ret = kadm5_get_principal(handle->local_handle, principal, &princ,
                              KADM5_PRINCIPAL_NORMAL_MASK);
    if (ret)
        return ret;
    if (!(princ.aux_attributes & KADM5_POLICY))
        return kadm5_free_principal_ent(handle->local_handle, &princ);

    kadm5_policy_ent_rec pol{};
    ret = kadm5_get_policy(handle->local_handle, princ.policy, &pol);
    if (ret) {
        (void)kadm5_free_principal_ent(handle->local_handle, &princ);
        return ret;
    }
    if (now - princ.last_pwd_change < pol.pw_min_life &&
        !(princ.attributes & RIV5_KDB_REQUIRES_PWCHANGE)) {
        if (msg_ret != nullptr) {
            time_t until = princ.last_pwd_change + pol.pw_min_life;
            char timebuf[64];
            const char *t = ctime_r(&until, timebuf);
            std::string time_text = t != nullptr ? t : "";
            if (!time_text.empty() && time_text.back() == '\n')
                time_text.pop_back();
            const char *fmt = error_message(CHPASS_UTIL_PASSWORD_TOO_SOON);
            if (strlen(fmt) + time_text.size() < msg_len)
                snprintf(msg_ret, msg_len, fmt, time_text.c_str());
        }
        (void)kadm5_free_policy_ent(handle->local_handle, &pol);
        (void)kadm5_free_principal_ent(handle->local_handle, &princ);
        return KADM5_PASS_TOOSOON;
    }
    ret = kadm5_free_policy_ent(handle->local_handle, &pol);
    if (ret) {
        (void)kadm5_free_principal_ent(handle->local_handle, &princ);
        return ret;
    }
    return kadm5_free_principal_ent(handle->local_handle, &princ);
}
