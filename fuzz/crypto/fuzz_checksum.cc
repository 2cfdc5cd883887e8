// Checksum verification of arbitrary types, data and checksum bytes: never a crash, and only
// the documented codes.
#include <riv5/crypto.h>
#include <riv5/riv5_err.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

// Takes four control bytes for checksum type, key type, checksum length and usage, then splits the
// rest into checksum and text and verifies them under a fixed key. The verdict in valid is
// ignored, since arbitrary bytes may or may not match.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const riv5_enctype keytypes[] = {16, 17, 18, 19, 20, 23, 25, 26};
    if (size < 4)
        return 0;
    const riv5_cksumtype type = int8_t(data[0]);
    const riv5_enctype e = keytypes[data[1] % 8];
    // Gives 0 to 39, so a byte of 60 means 20 checksum bytes.
    const size_t cklen = data[2] % 40;
    const riv5_keyusage usage = int8_t(data[3]);
    data += 4;
    size -= 4;
    if (cklen > size)
        return 0;
    std::vector<uint8_t> keybytes(32, 0x24);
    riv5_keyblock key{};
    key.enctype = e;
    // The result of the call is ignored, so 16 stands if it sets nothing. The length must stay
    // within the 32 bytes of keybytes.
    size_t kl = 16;
    riv5_c_keylengths(nullptr, e, nullptr, &kl);
    key.length = unsigned(kl);
    key.contents = keybytes.data();
    std::vector<uint8_t> ck(data, data + cklen), text(data + cklen, data + size);
    riv5_checksum c{};
    // A signed byte ends at -128 and cannot hold -138. Byte 0x8A reads as 138 - 256 = -118 and is
    // mapped to it.
    c.checksum_type = type == -118 ? -138 : type; // reach the HMAC-MD5 type too
    c.length = unsigned(ck.size());
    c.contents = ck.data();
    riv5_data d{};
    d.length = unsigned(text.size());
    d.data = reinterpret_cast<char *>(text.data());
    riv5_boolean valid = FALSE;
    riv5_error_code r = riv5_c_verify_checksum(nullptr, &key, usage, &d, &c, &valid);
    if (r != 0 && r != RIV5_PROG_SUMTYPE_NOSUPP && r != RIV5KRB_AP_ERR_INAPP_CKSUM && r != RIV5_BAD_ENCTYPE)
        abort();
    return 0;
}
