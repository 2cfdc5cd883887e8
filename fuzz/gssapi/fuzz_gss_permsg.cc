// MIC and Wrap verifiers under fixed keys (AES, RC4 and triple-DES contexts, as acceptor):
// never a crash or an out-of-bounds read; an input accepted once is accepted again by a fresh
// context with the same result.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gssapi/gssapi.h>

namespace {

std::string exported(int enctype, size_t keylen) {
    std::string t = "RV5X";
    t += std::string("\x01\x01\x00", 3);
    t += enctype == 18 ? '\x01' : '\0';                          // acceptor subkey for AES
    t += std::string("\x00\x00\x00\x3e\xff\xff\xff\xf0", 8);      // flags, end time
    t += std::string(24, '\0');                                    // sequence state
    t += std::string("\x00\x00\x00", 3) + static_cast<char>(enctype);
    t += std::string("\x00\x00\x00", 3) + static_cast<char>(keylen);
    for (size_t i = 0; i < keylen; i++)
        t += static_cast<char>(i * 7 + 1);
    for (const char *n : {"alice@F.TEST", "svc/h@F.TEST"}) {
        std::string s(n);
        t += std::string("\x00\x00\x00", 3) + static_cast<char>(s.size()) + s;
    }
    return t;
}

gss_ctx_id_t fresh(int enctype, size_t keylen) {
    OM_uint32 minor;
    std::string t = exported(enctype, keylen);
    gss_buffer_desc b{t.size(), t.data()};
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    if (gss_import_sec_context(&minor, &b, &ctx) != GSS_S_COMPLETE)
        abort();
    return ctx;
}

std::string run(int enctype, size_t keylen, const uint8_t *data, size_t size, bool wrap) {
    OM_uint32 minor, major;
    // For a MIC the first octet says how much of the rest is the message.
    size_t off = wrap ? 0 : 1;
    if (size < off)
        return "short";
    size_t split = wrap ? 0 : data[0] % size;
    gss_buffer_desc msg{split, const_cast<uint8_t *>(data + off)};
    gss_buffer_desc tok{size - off - split, const_cast<uint8_t *>(data + off + split)};
    gss_ctx_id_t ctx = fresh(enctype, keylen);
    std::string result;
    if (wrap) {
        gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
        int conf = -1;
        major = gss_unwrap(&minor, ctx, &tok, &out, &conf, nullptr);
        result = std::to_string(major) + ":" + std::to_string(conf) + ":" +
                 std::string(static_cast<char *>(out.value ? out.value : const_cast<char *>("")),
                             out.length);
        gss_release_buffer(&minor, &out);
    } else {
        major = gss_verify_mic(&minor, ctx, &msg, &tok, nullptr);
        result = std::to_string(major);
    }
    gss_delete_sec_context(&minor, &ctx, nullptr);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (auto [enctype, keylen] : {std::pair<int, size_t>{18, 32}, {23, 16}, {16, 24}}) {
        for (bool wrap : {false, true}) {
            std::string a = run(enctype, keylen, data, size, wrap);
            if (a.rfind("0", 0) == 0 && run(enctype, keylen, data, size, wrap) != a)
                abort();
        }
    }
    return 0;
}
