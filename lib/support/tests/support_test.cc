// Support library: address lookups, local-address enumeration, UTF-8 checks, zeroing.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>
#include <vector>

#include "riv5int/support.h"

namespace {

// Exercises the support library through its public calls, with checks that hold on differing
// hosts: the port expected for the propagation service is looked up in the local database, and the
// address walk is compared with itself apart from requiring 127.0.0.1. The walk tests record
// callback events as tagged strings in a Walk, so order, repeats and early stops can be read from
// one vector. The host therefore needs an IPv4 loopback interface that is up.
TEST(AddrInfo, LoopbackAndPropagationService)
{
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICHOST;
    struct addrinfo *res = nullptr;
    ASSERT_EQ(riv5int_getaddrinfo("127.0.0.1", "riv5_prop", &hints, &res), 0);
    ASSERT_NE(res, nullptr);
    auto *sin = reinterpret_cast<struct sockaddr_in *>(res->ai_addr);
    // Either the service database names it or the built-in 754 is used.
    struct servent *se = getservbyname("riv5_prop", "tcp");
    EXPECT_EQ(ntohs(sin->sin_port), se != nullptr ? ntohs(static_cast<uint16_t>(se->s_port)) : 754);
    riv5int_freeaddrinfo(res);

    EXPECT_NE(riv5int_getaddrinfo("127.0.0.1", "no-such-service-x", &hints, &res), 0);
    EXPECT_NE(riv5int_gai_strerror(EAI_SERVICE), nullptr);
    riv5int_freeaddrinfo(nullptr);
}

// Event log handed to the callbacks as their data pointer. A negative stop_after means never stop;
// otherwise the pass that brings the log above that many events returns 7.
struct Walk {
    std::vector<std::string> events;
    int stop_after = -1;
};

int pass(Walk *w, const char *tag, struct sockaddr *sa)
{
    char buf[INET6_ADDRSTRLEN] = "";
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(sa)->sin_addr, buf, sizeof(buf));
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6 *>(sa)->sin6_addr, buf, sizeof(buf));
    else
        return 99;  // no other family may appear
    w->events.push_back(std::string(tag) + buf);
    // The callee may change its copy.
    reinterpret_cast<struct sockaddr_in *>(sa)->sin_port = htons(88);
    if (w->stop_after >= 0 && static_cast<int>(w->events.size()) > w->stop_after)
        return 7;
    return 0;
}

TEST(LocalAddr, TwoPassesWithLoopback)
{
    Walk w;
    int ret = riv5int_foreach_localaddr(
        &w, [](void *d, struct sockaddr *sa) { return pass(static_cast<Walk *>(d), "1:", sa); },
        [](void *d) {
            static_cast<Walk *>(d)->events.push_back("between");
            return 0;
        },
        [](void *d, struct sockaddr *sa) { return pass(static_cast<Walk *>(d), "2:", sa); });
    ASSERT_EQ(ret, 0);
    auto mid = std::find(w.events.begin(), w.events.end(), "between");
    ASSERT_NE(mid, w.events.end());
    // The events before the marker are the first pass, so n is the number of addresses. Three
    // addresses give 3 + 1 + 3 = 7 events in all.
    size_t n = static_cast<size_t>(mid - w.events.begin());
    EXPECT_EQ(w.events.size(), 2 * n + 1);
    EXPECT_NE(std::find(w.events.begin(), w.events.end(), "1:127.0.0.1"), w.events.end());
    // substr(2) strips the "1:" or "2:" tag, leaving the address text, which must agree position
    // by position.
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(w.events[i].substr(2), w.events[n + 1 + i].substr(2));
    // No duplicates.
    std::vector<std::string> first(w.events.begin(), mid);
    // adjacent_find sees only neighbours, so the copy is sorted to bring equal entries together.
    std::sort(first.begin(), first.end());
    EXPECT_EQ(std::adjacent_find(first.begin(), first.end()), first.end());

    Walk s;
    // The first event already exceeds 0, so the walk must end after one address and hand back the
    // callback's 7 unchanged.
    s.stop_after = 0;
    EXPECT_EQ(riv5int_foreach_localaddr(
                  &s, [](void *d, struct sockaddr *sa) { return pass(static_cast<Walk *>(d), "", sa); },
                  nullptr, nullptr),
              7);
    EXPECT_EQ(s.events.size(), 1u);
    // With no callbacks the enumeration still runs and must report success.
    EXPECT_EQ(riv5int_foreach_localaddr(nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(Utf8, Validity)
{
    // The cases cover lengths of one to four bytes, then a truncated sequence, overlong forms, a
    // surrogate, a value past the Unicode range, a lone continuation byte and a byte that UTF-8
    // never uses.
    struct {
        std::string s;
        bool ok;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xc3\xa9t\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xc3", false},
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
        {"\x80", false},
        {"a\xff", false},
    };
    for (auto &c : cases)
        EXPECT_EQ(riv5int_utf8_valid(c.s.data(), c.s.size()) != 0, c.ok) << c.s;
}

TEST(Zap, ClearsBytes)
{
    // The text fills six of the eight bytes and the rest start as zero, so the first six show
    // whether the call worked.
    char buf[8] = "secret";
    riv5int_zap(buf, sizeof(buf));
    for (char c : buf)
        EXPECT_EQ(c, 0);
    // A null pointer with a nonzero length must be tolerated; the test passes here simply by not
    // crashing.
    riv5int_zap(nullptr, 10);
}

}  // namespace
