// The authenticator checksum of type 0x8003 and the channel-bindings hash.
#include <openssl/evp.h>

#include <cstring>

#include "kctx.h"

namespace riv5gss {

namespace {

// Writes and reads the authenticator checksum body, with its integers least significant octet
// first. The layout is a length of 16, the bindings hash, the flags and, when delegation is
// flagged, an option number, a length and the KRB-CRED. make_auth_checksum and parse_auth_checksum
// must agree on these offsets.
void put_le32(std::vector<uint8_t> &v, uint32_t x) {
    for (int i = 0; i < 4; i++)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// No bounds check: the caller must have made sure that four octets exist at the offset.
uint32_t le32(Bytes b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

uint16_t le16(Bytes b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

void put_buffer(std::vector<uint8_t> &v, const gss_buffer_desc &b) {
    put_le32(v, static_cast<uint32_t>(b.length));
    if (b.length && b.value) {
        const uint8_t *p = static_cast<const uint8_t *>(b.value);
        v.insert(v.end(), p, p + b.length);
    }
}

}  // namespace

// cb must not be null. Both peers must serialize the fields identically; an empty buffer still
// adds its four-octet length, so wholly empty bindings hash twenty zero octets.
bool channel_bindings_hash(gss_channel_bindings_t cb, uint8_t out[16]) {
    std::vector<uint8_t> v;
    put_le32(v, cb->initiator_addrtype);
    put_buffer(v, cb->initiator_address);
    put_le32(v, cb->acceptor_addrtype);
    put_buffer(v, cb->acceptor_address);
    put_buffer(v, cb->application_data);
    unsigned int n = 16;
    return EVP_Digest(v.data(), v.size(), out, &n, EVP_md5(), nullptr) != 0;
}

std::vector<uint8_t> make_auth_checksum(gss_channel_bindings_t cb, OM_uint32 flags,
                                        Bytes krb_cred) {
    std::vector<uint8_t> v;
    put_le32(v, 16);
    uint8_t bnd[16] = {0};
    // An empty vector signals failure; a real result has at least 24 octets.
    if (cb && !channel_bindings_hash(cb, bnd))
        return {};
    v.insert(v.end(), bnd, bnd + 16);
    put_le32(v, flags);
    if (flags & GSS_C_DELEG_FLAG) {
        v.push_back(1);
        v.push_back(0);
        // A KRB-CRED of 1000 octets is written as E8 03.
        v.push_back(static_cast<uint8_t>(krb_cred.size()));
        v.push_back(static_cast<uint8_t>(krb_cred.size() >> 8));
        v.insert(v.end(), krb_cred.begin(), krb_cred.end());
    }
    return v;
}

// out.deleg is a view into the input, which must stay alive while it is used.
riv5_error_code parse_auth_checksum(Bytes in, AuthChecksum &out) {
    out = AuthChecksum{};
    if (in.size() < 24 || le32(in, 0) != 16)
        return RIV5_G_BAD_AUTH_CHECKSUM;
    memcpy(out.bnd, in.data() + 4, 16);
    out.flags = le32(in, 20);
    if (out.flags & GSS_C_DELEG_FLAG) {
        if (in.size() < 28 || le16(in, 24) != 1)
            return RIV5_G_BAD_AUTH_CHECKSUM;
        size_t n = le16(in, 26);
        // Subtracting cannot wrap, since at least 28 octets were established above. Octets after
        // the credential are tolerated.
        if (in.size() - 28 < n)
            return RIV5_G_BAD_AUTH_CHECKSUM;
        out.has_deleg = true;
        out.deleg = in.subspan(28, n);
    }
    return 0;
}

}  // namespace riv5gss
