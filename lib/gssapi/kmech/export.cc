// The exported context token: "RV5X", version 1, role, mechanism, key, sequence state, flags,
// end time and both principals, big-endian, consumed exactly on import.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "riv5int/barrier.h"
#include "riv5int/bytes_order.h"
#include "kctx.h"

namespace riv5gss {

namespace {

// The high word goes first, so 0x0000000100000002 is written as the words 1 and 2; get_u64 relies
// on this order.
void put_u64(riv5int::OrderedWriter &w, uint64_t v) {
    w.u32(static_cast<uint32_t>(v >> 32));
    w.u32(static_cast<uint32_t>(v));
}
// v is assigned after both halves are read, so on truncated input it keeps its old value.
bool get_u64(riv5int::OrderedReader &r, uint64_t &v) {
    uint32_t hi, lo;
    if (!r.u32(hi) || !r.u32(lo))
        return false;
    v = static_cast<uint64_t>(hi) << 32 | lo;
    return true;
}

// Writes a 32-bit length, then the text without its NUL, as get_name expects; held frees the
// unparsed string on return.
riv5_error_code put_name(riv5int::OrderedWriter &w, riv5_const_principal p) {
    char *s = nullptr;
    RIV5_TRY(riv5_unparse_name(nullptr, p, &s));
    std::unique_ptr<char, decltype(&free)> held(s, &free);
    size_t n = strlen(s);
    w.u32(static_cast<uint32_t>(n));
    w.bytes(std::string_view(s, n));
    return 0;
}

bool get_name(riv5_context ctx, riv5int::OrderedReader &r, Principal &out) {
    uint32_t n;
    Bytes b;
    if (!r.u32(n) || !r.bytes(n, b))
        return false;
    std::string s(b.begin(), b.end());
    // riv5_parse_name takes a C string, so an embedded NUL would cut the text short and yield a
    // different principal.
    if (s.find('\0') != std::string::npos)
        return false;
    riv5_principal p = nullptr;
    if (riv5_parse_name(ctx, s.c_str(), &p))
        return false;
    out.reset(p);
    return true;
}

}  // namespace

// The token leaves out format and complete: krb_import derives the first from the enctype and sets
// the second to true, so k must be an established context.
riv5_error_code krb_export(const KrbContext &k, std::vector<uint8_t> &out) {
    riv5int::OrderedWriter w;
    w.bytes(std::string_view("RV5X"));
    w.u8(1);
    // The role octet is the reverse of the bool: 0 stands for the initiator, which krb_import
    // undoes with role == 0.
    w.u8(k.initiator ? 0 : 1);
    w.u8(oid_equal(k.mech, gss_mech_riv5_old) ? 1 : 0);
    w.u8(k.acceptor_subkey ? 1 : 0);
    w.u32(k.flags);
    w.u32(k.endtime);
    put_u64(w, k.send_seq);
    put_u64(w, k.recv.expected);
    put_u64(w, k.recv.seen);
    w.u32(static_cast<uint32_t>(k.key.kb.enctype));
    w.u32(k.key.kb.length);
    w.bytes(Bytes(k.key.kb.contents, k.key.kb.length));
    RIV5_TRY(put_name(w, k.initiator_name.get()));
    RIV5_TRY(put_name(w, k.acceptor_name.get()));
    const riv5int::WipedBytes &b = w.buffer();
    out.assign(b.data(), b.data() + b.size());
    return 0;
}

Status krb_import(Bytes in, std::unique_ptr<KrbContext> &out) {
    auto k = std::make_unique<KrbContext>();
    riv5_error_code ret = new_kcontext(k->kc);
    if (ret)
        return fail(GSS_S_FAILURE, ret);
    riv5int::OrderedReader r(in);
    Bytes magic, key;
    uint8_t version = 0, role = 0, mech = 0, subkey = 0;
    uint32_t flags = 0, end = 0, enctype = 0, keylen = 0;
    uint64_t send = 0, expected = 0, seen = 0;
    // Fields are read in the order krb_export writes them. The chain stops at the first failure,
    // so magic is compared only once four octets were read.
    bool good = r.bytes(4, magic) && std::memcmp(magic.data(), "RV5X", 4) == 0 &&
                r.u8(version) && version == 1 && r.u8(role) && role <= 1 && r.u8(mech) &&
                mech <= 1 && r.u8(subkey) && subkey <= 1 && r.u32(flags) && r.u32(end) &&
                get_u64(r, send) && get_u64(r, expected) && get_u64(r, seen) &&
                r.u32(enctype) && r.u32(keylen) && keylen > 0 && r.bytes(keylen, key) &&
                get_name(k->ctx(), r, k->initiator_name) &&
                get_name(k->ctx(), r, k->acceptor_name) && r.empty();
    // kb borrows the key octets and owns nothing; its values mean something only if good holds,
    // which is tested before they are used.
    riv5_keyblock kb{};
    kb.enctype = static_cast<riv5_enctype>(enctype);
    kb.length = keylen;
    kb.contents = const_cast<uint8_t *>(key.data());
    size_t want_len = 0, ignore = 0;
    // token_format_for also fills k->format. The key length must equal the enctype's own, so a
    // known enctype with a short key is refused.
    if (!good || !token_format_for(kb.enctype, k->format) ||
        riv5_c_keylengths(k->ctx(), kb.enctype, &ignore, &want_len) || want_len != keylen)
        return fail(GSS_S_DEFECTIVE_TOKEN, RIV5_G_BAD_EXPORT_TOKEN);
    ret = k->key.set(kb);
    if (ret)
        return fail(GSS_S_FAILURE, ret);
    k->initiator = role == 0;
    k->mech = mech ? gss_mech_riv5_old : gss_mech_riv5;
    k->acceptor_subkey = subkey;
    k->flags = flags;
    k->endtime = end;
    k->send_seq = send;
    k->recv.expected = expected;
    k->recv.seen = seen;
    k->complete = true;
    // Assigned last, so a failed import leaves out untouched and destroys the partial context.
    out = std::move(k);
    return ok();
}

}  // namespace riv5gss
