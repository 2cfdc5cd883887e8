// The servers of a realm from the configuration: "host", "host:port", "[v6addr]",
// "[v6addr]:port", each optionally prefixed "udp/" or "tcp/".
#include <netdb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <riv5/core.h>
#include <riv5/profile.h>
#include <riv5/riv5_err.h>
#include <riv5int/net.h>
#include <riv5int/support.h>
#include <riv5int/barrier.h>

namespace {

// Turns the configured server strings of a realm into a list of socket addresses.
// riv5int_locate_server picks the relation and default port for the wanted service, reads the
// strings through values, splits each with parse_entry and resolves the host. The result keeps
// configuration order, with the addresses of one host in resolver order. Entries that do not parse
// or resolve are skipped, and the call fails only if no address is left or memory runs out. The
// caller releases the result with riv5int_free_serverlist.
struct Entry {
    std::string host;
    std::string port;
    int socktype = 0;
};

// Splits one value into host, port and transport. With default port 88, "tcp/kdc1:750" gives kdc1,
// 750 and SOCK_STREAM, while "kdc1" gives kdc1, 88 and socktype 0, meaning either transport. On
// false, out may be partly filled and must not be used.
bool parse_entry(const std::string &value, const char *default_port, int want, Entry &out) {
    std::string v = value;
    size_t b = v.find_first_not_of(" \t");
    size_t e = v.find_last_not_of(" \t");
    if (b == std::string::npos)
        return false;
    v = v.substr(b, e - b + 1);
    out.socktype = 0;
    if (v.rfind("udp/", 0) == 0) {
        out.socktype = SOCK_DGRAM;
        v = v.substr(4);
    } else if (v.rfind("tcp/", 0) == 0) {
        out.socktype = SOCK_STREAM;
        v = v.substr(4);
    }
    // An explicit prefix that contradicts the wanted transport rules the entry out; an entry
    // without a prefix takes on the wanted one.
    if (want && out.socktype && out.socktype != want)
        return false;
    if (want)
        out.socktype = want;
    out.port = default_port;
    if (!v.empty() && v[0] == '[') {
        size_t close = v.find(']');
        if (close == std::string::npos)
            return false;
        // For "[a::b]:750" the bracket closes at index 5, so the host is the 4 characters from
        // index 1 and the rest is ":750". Anything after the bracket other than a colon and a port
        // is refused.
        out.host = v.substr(1, close - 1);
        std::string rest = v.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':' || rest.size() == 1)
                return false;
            out.port = rest.substr(1);
        }
    } else {
        size_t colon = v.find(':');
        // Only a single colon separates a port. With two or more, as in "a::b", the whole text is
        // the host and the default port stays.
        if (colon != std::string::npos && v.find(':', colon + 1) == std::string::npos) {
            out.host = v.substr(0, colon);
            out.port = v.substr(colon + 1);
        } else {
            out.host = v;  // a bare IPv6 address or a name
        }
    }
    // Catches what the splitting lets through, such as "kdc1:", ":88", "[]" or a bare "udp/".
    return !out.host.empty() && !out.port.empty();
}

// Returns copies of all values of one relation under the realm. A missing profile, a lookup error
// and an absent relation all give an empty vector, which lets callers chain fallbacks with a
// simple empty() test.
std::vector<std::string> values(riv5_context ctx, const std::string &realm, const char *rel) {
    std::vector<std::string> out;
    profile_t prof = nullptr;
    if (riv5_get_profile(ctx, &prof) || !prof)
        return out;
    const char *names[] = {"realms", realm.c_str(), rel, nullptr};
    char **vals = nullptr;
    if (!profile_get_values(prof, names, &vals) && vals) {
        for (char **v = vals; *v; v++)
            out.emplace_back(*v);
        profile_free_list(vals);
    }
    profile_release(prof);
    return out;
}

// Host parts of admin_server values, with another port.
std::vector<std::string> with_port(const std::vector<std::string> &in, const char *port) {
    std::vector<std::string> out;
    for (const auto &v : in) {
        Entry e;
        if (!parse_entry(v, port, 0, e))
            continue;
        // The brackets have to go back on: "a::b:464" has several colons and would later be read
        // as a host without a port. A transport prefix is dropped here, so "tcp/adm:749" becomes
        // "adm:464".
        std::string h = e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host;
        out.push_back(h + ":" + port);
    }
    return out;
}

}  // namespace

extern "C" {

void riv5int_free_serverlist(riv5int_serverlist *list) {
    if (!list)
        return;
    for (size_t i = 0; i < list->nservers; i++)
        free(list->servers[i].host);
    free(list->servers);
    // Clearing both fields makes a second call on the same list do nothing. The list structure
    // itself stays with the caller.
    list->servers = nullptr;
    list->nservers = 0;
}

riv5_error_code riv5int_locate_server(riv5_context ctx, const riv5_data *realm, int svc,
                                      int socktype, riv5int_serverlist *list) {
    if (!realm || !list)
        return EINVAL;
    // Emptied before any work, so the list can be passed to riv5int_free_serverlist after a later
    // failure too.
    list->servers = nullptr;
    list->nservers = 0;
    return riv5int::barrier<riv5_error_code>(EINVAL, [&]() -> riv5_error_code {
        std::string r(realm->data ? realm->data : "", realm->length);
        std::vector<std::string> vals;
        const char *port = "88";
        switch (svc) {
        case RIV5INT_LOCATE_KDC:
            vals = values(ctx, r, "kdc");
            break;
        case RIV5INT_LOCATE_PRIMARY_KDC:
            vals = values(ctx, r, "primary_kdc");
            if (vals.empty())
                vals = values(ctx, r, "master_kdc");
            break;
        case RIV5INT_LOCATE_KPASSWD:
            port = "464";
            vals = values(ctx, r, "kpasswd_server");
            // Without kpasswd_server the hosts of admin_server are tried, then those of kdc. Both
            // go through with_port, since their own ports belong to other services.
            if (vals.empty())
                vals = with_port(values(ctx, r, "admin_server"), "464");
            if (vals.empty())
                vals = with_port(values(ctx, r, "kdc"), "464");
            break;
        case RIV5INT_LOCATE_ADMIN:
            port = "749";
            vals = values(ctx, r, "admin_server");
            break;
        default:
            return EINVAL;
        }
        if (vals.empty()) {
            riv5_set_error_message(ctx, RIV5_REALM_UNKNOWN, "No KDC configured for realm \"%s\"",
                                   r.c_str());
            return RIV5_REALM_UNKNOWN;
        }
        // Needed only to flag servers in a plain KDC lookup; a primary lookup flags every result.
        std::vector<std::string> primaries;
        if (svc == RIV5INT_LOCATE_KDC) {
            primaries = values(ctx, r, "primary_kdc");
            if (primaries.empty())
                primaries = values(ctx, r, "master_kdc");
        }
        std::vector<riv5int_server> out;
        for (const auto &v : vals) {
            Entry e;
            if (!parse_entry(v, port, socktype, e))
                continue;
            struct addrinfo hints{}, *res = nullptr;
            hints.ai_family = AF_UNSPEC;
            // Without a socket type the resolver would repeat each address once per transport.
            hints.ai_socktype = SOCK_DGRAM;  // one entry per address; the transport is ours
            hints.ai_flags = AI_ADDRCONFIG;
            if (riv5int_getaddrinfo(e.host.c_str(), e.port.c_str(), &hints, &res) || !res)
                continue;
            bool primary = svc == RIV5INT_LOCATE_PRIMARY_KDC;
            for (const auto &p : primaries) {
                Entry pe;
                // Only the host text is compared, so a primary given as "kdc1:750" also marks
                // "kdc1:88". The comparison is case-sensitive and happens before resolving, so an
                // alias does not match.
                if (parse_entry(p, port, 0, pe) && pe.host == e.host)
                    primary = true;
            }
            for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
                if (ai->ai_addrlen > sizeof(struct sockaddr_storage))
                    continue;
                riv5int_server s{};
                s.socktype = e.socktype;
                memcpy(&s.addr, ai->ai_addr, ai->ai_addrlen);
                s.addrlen = ai->ai_addrlen;
                // Each address gets its own copy of the name, because the list is freed entry by
                // entry even when several addresses share a host.
                s.host = strdup(e.host.c_str());
                s.primary = primary;
                if (!s.host) {
                    riv5int_freeaddrinfo(res);
                    // The vector frees only its own storage; the strdup'ed names are plain
                    // pointers and have to be released by hand.
                    for (auto &x : out)
                        free(x.host);
                    return ENOMEM;
                }
                out.push_back(s);
            }
            riv5int_freeaddrinfo(res);
        }
        // Here entries were configured but none gave an address, which is kept apart from
        // RIV5_REALM_UNKNOWN, where nothing was configured.
        if (out.empty()) {
            riv5_set_error_message(ctx, RIV5_REALM_CANT_RESOLVE,
                                   "Cannot resolve servers for realm \"%s\"", r.c_str());
            return RIV5_REALM_CANT_RESOLVE;
        }
        list->servers = static_cast<riv5int_server *>(calloc(out.size(), sizeof(riv5int_server)));
        if (!list->servers) {
            for (auto &x : out)
                free(x.host);
            return ENOMEM;
        }
        // The bytewise copy hands the host strings over to the list, so they must not be freed
        // through out from here on.
        memcpy(list->servers, out.data(), out.size() * sizeof(riv5int_server));
        list->nservers = out.size();
        return 0;
    });
}

}  // extern "C"
