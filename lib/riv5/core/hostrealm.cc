// Host-to-realm mapping through [domain_realm], and service principals for hosts.
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core_int.h"

using namespace riv5core;

namespace {

// Finds the realm of a host in the profile and builds service principals from host names. Both
// public entry points take a null host to mean the local machine, clean the name and pass it to
// host_realm, which tries the full name and then its parent domains. An empty realm is a normal
// result, not an error. The service principal path may first replace the name through the
// resolver, so the realm is looked up for the name that results.
std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return s;
}

std::string clean_host(std::string h)
{
    h = lower(std::move(h));
    if (!h.empty() && h.back() == '.')
        h.pop_back();
    return h;
}

bool ip_literal(const std::string &h)
{
    // Sixteen bytes hold the larger of the two results, an IPv6 address; the parsed value itself
    // is not used.
    unsigned char buf[16];
    return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

riv5_error_code local_host_name(std::string *out)
{
    char buf[256];
    if (gethostname(buf, sizeof(buf)) != 0)
        return errno;
    // A name cut to fit the buffer may come back without a terminator, so one is forced before the
    // string is copied.
    buf[sizeof(buf) - 1] = '\0';
    *out = buf;
    return 0;
}

// A failed lookup and a missing key both give an empty string, so host_realm simply moves on to
// its next candidate.
std::string lookup(riv5_context ctx, const std::string &name)
{
    char *v = nullptr;
    if (profile_get_string(ctx->profile, "domain_realm", name.c_str(), nullptr, nullptr, &v) != 0 ||
        v == nullptr)
        return std::string();
    std::string r(v);
    free(v);
    return r;
}

// The realm for a cleaned host name, or "" (the referral realm).
std::string host_realm(riv5_context ctx, const std::string &host)
{
    // The dots of an IPv4 address don't separate domains, so address literals skip the walk
    // through parents.
    if (host.empty() || ip_literal(host))
        return std::string();
    std::string r = lookup(ctx, host);
    if (!r.empty())
        return r;
    // The most specific entry wins. For "a.b.example" with no entry of its own, the keys tried are
    // ".b.example", "b.example", ".example" and "example", in that order.
    size_t dot = host.find('.');
    while (dot != std::string::npos) {
        std::string domain = host.substr(dot + 1);
        if (domain.empty())
            break;
        r = lookup(ctx, "." + domain);
        if (!r.empty())
            return r;
        r = lookup(ctx, domain);
        if (!r.empty())
            return r;
        dot = host.find('.', dot + 1);
    }
    return std::string();
}

std::string canonicalize(riv5_context ctx, const std::string &host)
{
    // The given name is the fallback: if the resolver fails or offers no canonical name, it is
    // used as it stands.
    std::string name = host;
    if (ctx->dns_canonicalize_hostname) {
        struct addrinfo hints = {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_CANONNAME;
        struct addrinfo *res = nullptr;
        if (riv5int_getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res != nullptr) {
            if (res->ai_canonname != nullptr && *res->ai_canonname != '\0')
                name = res->ai_canonname;
            // The reverse lookup overrides the canonical name, but NI_NAMEREQD makes it fail
            // rather than return a numeric address as the name.
            if (ctx->rdns) {
                char buf[NI_MAXHOST];
                if (getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof(buf), nullptr, 0,
                                NI_NAMEREQD) == 0)
                    name = buf;
            }
            riv5int_freeaddrinfo(res);
        }
    }
    return clean_host(name);
}

// The host name given, or this machine's own without one.
riv5_error_code host_or_local(const char *host, std::string &h)
{
    if (host == nullptr)
        return local_host_name(&h);
    h = host;
    return 0;
}

}  // namespace

extern "C" {

riv5_error_code riv5_get_host_realm(riv5_context ctx, const char *host, char ***realms)
{
    if (ctx == nullptr || realms == nullptr)
        return EINVAL;
    *realms = nullptr;
    return guard([&]() -> riv5_error_code {
        std::string h;
        riv5_error_code ret = host_or_local(host, h);
        if (ret != 0)
            return ret;
        std::string r = host_realm(ctx, clean_host(h));
        auto **list = static_cast<char **>(calloc(2, sizeof(char *)));
        if (list == nullptr)
            return ENOMEM;
        list[0] = dup_string(r);
        if (list[0] == nullptr) {
            free(list);
            return ENOMEM;
        }
        *realms = list;
        return 0;
    });
}

void riv5_free_host_realm(riv5_context, char **realms)
{
    if (realms == nullptr)
        return;
    for (char **p = realms; *p != nullptr; p++)
        free(*p);
    free(realms);
}

riv5_error_code riv5_sname_to_principal(riv5_context ctx, const char *host, const char *service,
                                        riv5_int32 type, riv5_principal *out)
{
    if (ctx == nullptr || out == nullptr)
        return EINVAL;
    *out = nullptr;
    if (type != RIV5_NT_SRV_HST && type != RIV5_NT_UNKNOWN)
        return RIV5_SNAME_UNSUPP_NAMETYPE;
    return guard([&]() -> riv5_error_code {
        std::string h;
        riv5_error_code ret = host_or_local(host, h);
        if (ret != 0)
            return ret;
        if (type == RIV5_NT_SRV_HST)
            h = canonicalize(ctx, h);
        std::string realm = host_realm(ctx, clean_host(h));
        std::string_view comps[2] = {service != nullptr ? service : "host", h};
        return make_principal(realm, comps, 2, type, out);
    });
}

riv5_boolean riv5_match_config_pattern(const char *list, const char *word)
{
    if (list == nullptr || word == nullptr)
        return FALSE;
    std::string_view s(list), w(word);
    auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == ',' || c == '\r'; };
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && sep(s[i]))
            i++;
        size_t b = i;
        while (i < s.size() && !sep(s[i]))
            i++;
        // Whole words are compared with case respected, so "host" matches neither "hosts" nor
        // "HOST".
        if (i > b && s.substr(b, i - b) == w)
            return TRUE;
    }
    return FALSE;
}

}  // extern "C"
