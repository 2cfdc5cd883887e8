// Routing messages (recorded from a netlink route socket while addresses,
// routes and links were added in a private network namespace) mapped to
// reconfiguration decisions, and the collector of debug text.
#include <linux/rtnetlink.h>

#include <string>
#include <vector>

#include "loop_fixture.h"
#include "net_routing.h"

using namespace apputils;
using namespace looptest;

namespace {

std::vector<uint8_t> hex(const std::string &h)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// ip addr add 127.0.0.3/32 dev lo
const std::string new_addr =
    "4c0000001400000082d52f6b2b750000022080fe01000000080001007f000003080002"
    "007f000003070003006c6f0000080008008000000014000600ffffffffffffffff354e"
    "0200354e0200";
// The local route the kernel adds with it.
const std::string new_local_route =
    "3c00000018000006000000000000000002200000ff02fe020000000008000f00ff0000"
    "00080001007f000003080007007f0000030800040001000000";
// ip route add 127.9.0.0/16 dev lo
const std::string new_route =
    "340000001800000683d52f6b3a75000002100000fe03fd010000000008000f00fe0000"
    "00080001007f0900000800040001000000";
// ip link add v0 type veth peer name v1: header and interface record.
const std::string new_link =
    "20000000100000000000000000000000000001000200000002100000ffffffff";

std::vector<uint8_t> with_byte(std::vector<uint8_t> m, size_t at, uint8_t v)
{
    m[at] = v;
    return m;
}

std::vector<uint8_t> prefix(std::vector<uint8_t> m, size_t n)
{
    m.resize(n);
    return m;
}

std::vector<uint8_t> with_type(std::vector<uint8_t> m, uint16_t type)
{
    m[4] = uint8_t(type & 0xff);
    m[5] = uint8_t(type >> 8);
    return m;
}

struct decision_case {
    const char *name;
    std::vector<uint8_t> msg;
    route_decision want;
};

class RoutingDecision : public ::testing::TestWithParam<decision_case> {};

TEST_P(RoutingDecision, FromRecordedMessage)
{
    EXPECT_EQ(routing_update_needed(GetParam().msg), GetParam().want);
}

// Offsets in a route message: the route record follows the 16-byte header;
// its protocol is byte 5 and its flags start at byte 8.
constexpr size_t route_protocol = 16 + 5;
constexpr size_t route_flags_byte1 = 16 + 9;

INSTANTIATE_TEST_SUITE_P(
    Recorded, RoutingDecision,
    ::testing::Values(
        decision_case{"new_address", hex(new_addr), route_decision::reconfigure},
        decision_case{"deleted_address", with_type(hex(new_addr), RTM_DELADDR),
                      route_decision::reconfigure},
        decision_case{"new_link", hex(new_link), route_decision::reconfigure},
        decision_case{"deleted_link", with_type(hex(new_link), RTM_DELLINK),
                      route_decision::reconfigure},
        decision_case{"new_route", hex(new_route), route_decision::reconfigure},
        decision_case{"local_route", hex(new_local_route),
                      route_decision::reconfigure},
        decision_case{"deleted_route", with_type(hex(new_route), RTM_DELROUTE),
                      route_decision::reconfigure},
        // Learnt from a redirect: the dynamic routes.
        decision_case{"redirect_route",
                      with_byte(hex(new_route), route_protocol, RTPROT_REDIRECT),
                      route_decision::ignore},
        // RTM_F_CLONED (0x200): a cached clone.
        decision_case{"cloned_route",
                      with_byte(hex(new_route), route_flags_byte1, 0x02),
                      route_decision::ignore},
        decision_case{"route_query", with_type(hex(new_route), RTM_GETROUTE),
                      route_decision::ignore},
        decision_case{"neighbour", with_type(hex(new_route), RTM_NEWNEIGH),
                      route_decision::unhandled},
        // A route message cut before its route record is judged like one
        // without flags.
        decision_case{"short_route",
                      prefix(hex(new_route), 18),
                      route_decision::reconfigure}),
    [](const auto &info) { return std::string(info.param.name); });

class RoutingDatagram : public LoopTest {};

TEST_F(RoutingDatagram, EveryQualifyingMessageCounts)
{
    auto d = hex(new_addr);
    auto r = hex(new_local_route);
    d.insert(d.end(), r.begin(), r.end());
    EXPECT_EQ(routing_reconfigs_in(d, false), 2);

    auto redirect = with_byte(hex(new_route), route_protocol, RTPROT_REDIRECT);
    EXPECT_EQ(routing_reconfigs_in(redirect, false), 0);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(RoutingDatagram, UnknownTypeReconfiguresWithALogLine)
{
    EXPECT_EQ(routing_reconfigs_in(with_type(hex(new_route), RTM_NEWNEIGH),
                                   false),
              1);
    EXPECT_TRUE(log_has("unhandled routing message type 28, will reconfigure "
                        "just for the fun of it"));
}

TEST_F(RoutingDatagram, LengthDisagreeingWithTheReadIsLogged)
{
    auto m = hex(new_addr);
    m.resize(40);  // the header still says 76
    EXPECT_EQ(routing_reconfigs_in(m, false), 1);
    EXPECT_TRUE(log_has("read 40 from routing socket but msglen is 76"));

    // A datagram longer than the read buffer is judged quietly.
    host().log_lines.clear();
    EXPECT_EQ(routing_reconfigs_in(m, true), 1);
    EXPECT_TRUE(log_lines().empty());

    // A length below the header cannot be walked past.
    auto bad = hex(new_addr);
    bad[0] = 8;
    EXPECT_EQ(routing_reconfigs_in(bad, false), 1);
    EXPECT_TRUE(log_has("but msglen is 8"));
}

std::vector<std::string> sunk;
void sink(const char *line)
{
    sunk.push_back(line);
}

TEST(DebugLines, PiecesJoinIntoOneLine)
{
    sunk.clear();
    debug_line_buffer b(sink);
    b.add("abc", 3);
    EXPECT_TRUE(sunk.empty());
    b.add("def\n", 4);
    EXPECT_EQ(sunk, std::vector<std::string>{"abcdef"});
}

TEST(DebugLines, LongTextIsCutAt1023)
{
    sunk.clear();
    debug_line_buffer b(sink);
    std::string t(3000, 'x');
    b.add(t.data(), t.size());
    ASSERT_EQ(sunk.size(), 2u);
    EXPECT_EQ(sunk[0].size(), 1023u);
    EXPECT_EQ(sunk[1].size(), 1023u);
    b.add("\n", 1);
    ASSERT_EQ(sunk.size(), 3u);
    EXPECT_EQ(sunk[2].size(), 954u);
}

TEST(DebugLines, NulEndsTheTextAndEmptyLinesAreNotFlushed)
{
    sunk.clear();
    debug_line_buffer b(sink);
    b.add("one\n\ntwo\0three\n", 15);
    EXPECT_EQ(sunk, std::vector<std::string>{"one"});
    b.add("\n", 1);
    EXPECT_EQ(sunk, (std::vector<std::string>{"one", "two"}));
}

} // namespace
