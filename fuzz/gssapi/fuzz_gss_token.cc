// The generic framing, the negotiation tokens and the 0x8003 checksum on arbitrary bytes: every
// view they return lies inside the input, and what decodes re-encodes to a token that decodes
// the same way.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <riv5int/asn1.h>

#include "../../lib/gssapi/kmech/kctx.h"

namespace {

// Gives the same bytes to three decoders in turn: generic token framing, negotiation tokens and
// the authenticator checksum. Each block stands alone, so input refused by one still reaches the
// next. Views are tested with this bounds check, which takes an empty part as inside whatever its
// pointer is; the first two blocks then encode what was read and decode it again.
bool inside(const riv5_data &part, const riv5_data &whole) {
    return part.length == 0 ||
           (part.data >= whole.data && part.data + part.length <= whole.data + whole.length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> buf(data, data + size);
    riv5_data in{};
    in.length = static_cast<unsigned int>(size);
    in.data = buf.data();

    riv5_data oid{}, rest{};
    if (riv5int_asn1_gss_token_read(&in, &oid, &rest) == 0) {
        if (!inside(oid, in) || !inside(rest, in))
            abort();
        riv5_data again{};
        if (riv5int_asn1_gss_token_make(&oid, nullptr, &rest, &again) == 0) {
            riv5_data o2{}, r2{};
            // The reader returns nonzero on failure, so a token just made that cannot be read
            // aborts too.
            if (riv5int_asn1_gss_token_read(&again, &o2, &r2) || o2.length != oid.length ||
                r2.length != rest.length ||
                (rest.length && memcmp(r2.data, rest.data, rest.length) != 0))
                abort();
            // o2 and r2 are views into this buffer, so it is freed only after they are compared.
            free(again.data);
        }
    }

    riv5int_negtoken t{};
    if (riv5int_asn1_decode_negtoken(&in, &t) == 0) {
        if (!inside(t.mech_types_der, in) || !inside(t.mech_token, in) || !inside(t.mic, in) ||
            !inside(t.supported_mech, in))
            abort();
        for (size_t i = 0; i < t.nmechs; i++)
            if (!inside(t.mechs[i], in))
                abort();
        // The encoder follows the kind of token. An init token is written without its mic, which
        // is why the check below compares only the kind, the number of mechanisms and the presence
        // of a mechanism token.
        riv5_data out{};
        riv5_error_code ret =
            t.is_init ? riv5int_asn1_encode_negtoken_init(t.mechs, t.nmechs,
                                                          t.has_mech_token ? &t.mech_token : nullptr,
                                                          nullptr, &out)
                      : riv5int_asn1_encode_negtoken_resp(
                            t.neg_state, t.supported_mech.length ? &t.supported_mech : nullptr,
                            t.has_mech_token ? &t.mech_token : nullptr,
                            t.has_mic ? &t.mic : nullptr, &out);
        // A refusal to encode is accepted; only output that was produced must decode.
        if (ret == 0) {
            riv5int_negtoken u{};
            if (riv5int_asn1_decode_negtoken(&out, &u) || u.is_init != t.is_init ||
                u.nmechs != t.nmechs || u.has_mech_token != t.has_mech_token)
                abort();
            riv5int_asn1_free_negtoken(&u);
            free(out.data);
        }
        riv5int_asn1_free_negtoken(&t);
    }

    riv5gss::AuthChecksum ck;
    if (riv5gss::parse_auth_checksum(riv5gss::Bytes(data, size), ck) == 0 && ck.has_deleg) {
        // Looked at only when has_deleg is set, as deleg holds no view otherwise.
        if (ck.deleg.data() < data || ck.deleg.data() + ck.deleg.size() > data + size)
            abort();
    }
    return 0;
}
