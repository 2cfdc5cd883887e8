// Copies of message records made without a trip through DER. Each copy is exactly what decoding
// the record's encoding would give: the same fields, the same absent and empty forms, values
// limited the way the decoder limits them; and a record the encoder or decoder refuses gives
// the same error.
#ifndef RIV5_ASN1_CLONE_H
#define RIV5_ASN1_CLONE_H

#include <riv5/codec.h>

namespace riv5::asn1 {

// The ticket without its decrypted part (enc_part2 is not encoded, so the copy has none).
riv5_error_code clone_ticket(const riv5_ticket *in, riv5_ticket **out);
riv5_error_code clone_authenticator(const riv5_authenticator *in, riv5_authenticator **out);

}  // namespace riv5::asn1

#endif
