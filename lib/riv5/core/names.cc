// Enctype and salt-type names.
#include <array>

#include "core_int.h"
#include "names.h"

using namespace riv5core;

namespace riv5core {

// Maps enctype and salt-type numbers to text and back. One static table serves both enctype
// directions: find_enctype searches it by number and find_enctype_name by canonical name or alias,
// and the public functions wrap these with argument checks and a bounded copy into the caller's
// buffer. Salt types use a plain array whose index is the number. Returned entries point into
// static storage, so they stay valid and must not be freed.
const EnctypeName kEnctypeNames[] = {
    {ENCTYPE_DES_CBC_CRC, "des-cbc-crc", {}, "DES cbc mode with CRC-32", true, true},
    {ENCTYPE_DES_CBC_MD4, "des-cbc-md4", {}, "DES cbc mode with RSA-MD4", true, true},
    {ENCTYPE_DES_CBC_MD5, "des-cbc-md5", {}, "DES cbc mode with RSA-MD5", true, true},
    {ENCTYPE_DES3_CBC_RAW, "des3-cbc-raw", {}, "Triple DES cbc mode raw", true, true},
    {ENCTYPE_DES3_CBC_SHA1, "des3-cbc-sha1", {"des3-hmac-sha1", "des3-cbc-sha1-kd"},
     "Triple DES cbc mode with HMAC/sha1", false, false},
    {ENCTYPE_AES128_CTS_HMAC_SHA1_96, "aes128-cts-hmac-sha1-96", {"aes128-cts", "aes128-sha1"},
     "AES-128 CTS mode with 96-bit SHA-1 HMAC", false, false},
    {ENCTYPE_AES256_CTS_HMAC_SHA1_96, "aes256-cts-hmac-sha1-96", {"aes256-cts", "aes256-sha1"},
     "AES-256 CTS mode with 96-bit SHA-1 HMAC", false, false},
    {ENCTYPE_AES128_CTS_HMAC_SHA256_128, "aes128-cts-hmac-sha256-128", {"aes128-sha2"},
     "AES-128 CTS mode with 128-bit SHA-256 HMAC", false, false},
    {ENCTYPE_AES256_CTS_HMAC_SHA384_192, "aes256-cts-hmac-sha384-192", {"aes256-sha2"},
     "AES-256 CTS mode with 192-bit SHA-384 HMAC", false, false},
    {ENCTYPE_ARCFOUR_HMAC, "arcfour-hmac", {"rc4-hmac", "arcfour-hmac-md5"},
     "ArcFour with HMAC/md5", false, false},
    {ENCTYPE_ARCFOUR_HMAC_EXP, "arcfour-hmac-exp", {"rc4-hmac-exp", "arcfour-hmac-md5-exp"},
     "Exportable ArcFour with HMAC/md5", true, true},
    {ENCTYPE_CAMELLIA128_CTS_CMAC, "camellia128-cts-cmac", {"camellia128-cts"},
     "Camellia-128 CTS mode with CMAC", false, false},
    {ENCTYPE_CAMELLIA256_CTS_CMAC, "camellia256-cts-cmac", {"camellia256-cts"},
     "Camellia-256 CTS mode with CMAC", false, false},
};
const size_t kEnctypeNameCount = sizeof(kEnctypeNames) / sizeof(kEnctypeNames[0]);

const EnctypeName *find_enctype(riv5_enctype e)
{
    for (const EnctypeName &n : kEnctypeNames)
        if (n.number == e)
            return &n;
    return nullptr;
}

const EnctypeName *find_enctype_name(std::string_view name)
{
    // Alias slots left out of a table row are null, hence the first test. Comparing lengths before
    // the text stops a prefix such as "aes128" from matching "aes128-cts", and allows a name
    // without a terminator.
    auto eq = [&](const char *s) {
        return s != nullptr && strlen(s) == name.size() && strncasecmp(s, name.data(), name.size()) == 0;
    };
    for (const EnctypeName &n : kEnctypeNames) {
        if (eq(n.canonical))
            return &n;
        for (const char *a : n.aliases)
            if (eq(a))
                return &n;
    }
    return nullptr;
}

// The position is the salt-type number, "normal" being 0 and "afs3" being 5, so entries can't be
// reordered. Adding one also means raising the upper bound checked in riv5_salttype_to_string.
const char *const kSaltNames[] = {"normal", "v4", "norealm", "onlyrealm", "special", "afs3"};

// Case is ignored, and the output is left untouched when no name matches.
bool find_salttype_name(std::string_view name, riv5_int32 *out)
{
    for (size_t i = 0; i < sizeof(kSaltNames) / sizeof(kSaltNames[0]); i++)
        if (strlen(kSaltNames[i]) == name.size() &&
            strncasecmp(kSaltNames[i], name.data(), name.size()) == 0) {
            *out = static_cast<riv5_int32>(i);
            return true;
        }
    return false;
}

}  // namespace riv5core

namespace {

riv5_error_code copy_out(const char *s, char *buf, size_t buflen)
{
    if (buf == nullptr)
        return EINVAL;
    size_t n = strlen(s);
    // The terminator counts towards the size: a 10-character name needs a buffer of 11. A buffer
    // that is too small gets ENOMEM and no partial text.
    if (n + 1 > buflen)
        return ENOMEM;
    memcpy(buf, s, n + 1);
    return 0;
}

}  // namespace

extern "C" {

riv5_error_code riv5_string_to_enctype(const char *name, riv5_enctype *out)
{
    if (name == nullptr || out == nullptr)
        return EINVAL;
    const EnctypeName *n = find_enctype_name(name);
    if (n == nullptr)
        return EINVAL;
    *out = n->number;
    return 0;
}

riv5_error_code riv5_enctype_to_name(riv5_enctype e, riv5_boolean shortest, char *buf, size_t buflen)
{
    const EnctypeName *n = find_enctype(e);
    if (n == nullptr)
        return EINVAL;
    const char *best = n->canonical;
    // Only a strictly shorter alias replaces the current choice. For "aes128-cts-hmac-sha1-96" the
    // result is "aes128-cts" with 10 characters, as "aes128-sha1" has 11; "des3-cbc-sha1" has 13
    // and keeps its canonical name because its aliases are longer.
    if (shortest)
        for (const char *a : n->aliases)
            if (a != nullptr && strlen(a) < strlen(best))
                best = a;
    return copy_out(best, buf, buflen);
}

// Yields the descriptive text for people, which riv5_string_to_enctype doesn't accept back; use
// riv5_enctype_to_name for a name that can be parsed again.
riv5_error_code riv5_enctype_to_string(riv5_enctype e, char *buf, size_t buflen)
{
    const EnctypeName *n = find_enctype(e);
    if (n == nullptr)
        return EINVAL;
    return copy_out(n->description, buf, buflen);
}

riv5_error_code riv5_salttype_to_string(riv5_int32 salttype, char *buf, size_t buflen)
{
    // This range check guards the array index below, as the number comes straight from the caller.
    if (salttype < 0 || salttype > RIV5_KDB_SALTTYPE_AFS3)
        return EINVAL;
    return copy_out(kSaltNames[salttype], buf, buflen);
}

riv5_error_code riv5_string_to_salttype(const char *string, riv5_int32 *salttype)
{
    if (string == nullptr || salttype == nullptr)
        return EINVAL;
    return find_salttype_name(string, salttype) ? 0 : EINVAL;
}

}  // extern "C"
