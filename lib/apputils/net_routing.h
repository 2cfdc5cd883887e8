// Routing events (a netlink route socket) and the debug-text collector of
// the network loop; separated so that the decisions can be checked on
// recorded bytes.
#ifndef RIV5_APPUTILS_NET_ROUTING_H
#define RIV5_APPUTILS_NET_ROUTING_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace apputils {

enum class route_decision {
    ignore,       // a change that leaves the local addresses alone
    reconfigure,  // addresses, links or routes changed
    unhandled,    // a message type we do not know: reconfigure anyway
};

// The decision for one routing message (its netlink header and body, as far
// as they were received).
route_decision routing_update_needed(std::span<const uint8_t> msg);

// Walks one datagram read from the routing socket, logging malformed
// messages, and returns how many of its messages ask for a reconfiguration.
// truncated: the datagram was longer than what was read.
int routing_reconfigs_in(std::span<const uint8_t> datagram, bool truncated);

// Collects pieces of debug text into lines of at most 1023 characters and
// hands each finished line to the sink.
class debug_line_buffer {
public:
    using sink_fn = void (*)(const char *line);
    explicit debug_line_buffer(sink_fn sink) : sink_(sink) {}
    void add(const char *text, size_t len);

private:
    void append(const char *text, size_t len);
    void flush();

    static constexpr size_t cap = 1023;
    char buf_[cap + 1] = {};
    size_t fill_ = 0;
    sink_fn sink_;
};

} // namespace apputils

#endif
