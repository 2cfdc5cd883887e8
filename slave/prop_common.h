// The full-propagation protocol pieces that mirrorsend and mirrord share: its constants, the
// conversion of socket addresses into protocol addresses, the framing checks of its messages
// and the building of the KRB-ERROR that may replace any of them.
#ifndef RIV5_SLAVE_PROP_COMMON_H
#define RIV5_SLAVE_PROP_COMMON_H

#include <stdint.h>
#include <sys/socket.h>

#include <memory>

#include <riv5.h>
#include <riv5/ap.h>

#define MIRRORSEND_VERSION "mirrorsend5_01"
#define PROP_SERVICE "riv5_prop"
#define PROP_BLOCK_SIZE 32768
#define PROP_GENERIC_ERROR 60
#define PROP_ERROR_BASE (-1765328384L)

// Builds the protocol address of a socket address: IPv4 (type 2), a v4-mapped IPv6 address as
// IPv4, any other IPv6 address (type 24); other families give RIV5_PROG_ATYPE_NOSUPP.
riv5_error_code sockaddr2krbaddr(riv5_context ctx, int family, const struct sockaddr *sa,
                                 riv5_address **out);

namespace prop {

// A message that stands in for a protocol message is a KRB-ERROR ([APPLICATION 30]).
inline bool is_krb_error(const riv5_data &msg)
{
    return msg.length > 0 && (static_cast<unsigned char>(msg.data[0]) & ~0x20u) == 0x5E;
}

// The 4-byte big-endian size that messages 2 and 4 carry.
void put_size(uint32_t size, unsigned char out[4]);
// Reads such a size; anything but exactly 4 bytes is refused.
bool get_size(const riv5_data &d, uint32_t *size);

// The KRB-ERROR of either end: now as the server time, the two principals, the error number
// (code minus the protocol table's base, 60 when outside 0..127) and the text (the code's message
// when none is given). prefix_message puts the code's message before a given text when the
// number had to be replaced (the receiver's form). Returns nonzero when nothing can be sent.
riv5_error_code encode_error(riv5_context ctx, riv5_const_principal server,
                             riv5_const_principal client, riv5_error_code code, const char *text,
                             bool prefix_message, riv5_data *out);

// Holders that release what the protocol library hands out.
struct DataFree {
    riv5_context ctx;
    void operator()(riv5_data *d) const
    {
        riv5_free_data_contents(ctx, d);
        delete d;
    }
};
struct ErrorFree {
    riv5_context ctx;
    void operator()(riv5_error *e) const { riv5_free_error(ctx, e); }
};
using ErrorHolder = std::unique_ptr<riv5_error, ErrorFree>;

// A counted buffer owned by this program, released with the protocol library.
class Buffer {
public:
    explicit Buffer(riv5_context ctx) : ctx_(ctx) { data_ = riv5_data{}; }
    ~Buffer() { riv5_free_data_contents(ctx_, &data_); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    riv5_data *get() { return &data_; }
    const riv5_data &operator*() const { return data_; }
    void reset()
    {
        riv5_free_data_contents(ctx_, &data_);
        data_ = riv5_data{};
    }

private:
    riv5_context ctx_;
    riv5_data data_;
};

}  // namespace prop

#endif  // RIV5_SLAVE_PROP_COMMON_H
