// XDR primitives and streams against RFC 4506 encodings.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "riv5int/xdr.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Runs f on a growable stream and returns what it wrote. The bytes are copied out before the
// destroy, which releases the stream's buffer.
template <typename F>
Bytes encode(F f) {
    RPC_XDR x;
    rpc_xdralloc_create(&x, RPC_XDR_ENCODE);
    EXPECT_TRUE(f(&x));
    Bytes out(static_cast<unsigned char *>(rpc_xdralloc_getdata(&x)),
              static_cast<unsigned char *>(rpc_xdralloc_getdata(&x)) + rpc_xdr_getpos(&x));
    rpc_xdr_destroy(&x);
    return out;
}

// Taking the input by value gives the stream a writable copy that lasts only for this call, so f
// must not keep pointers into it. Whatever f decodes into allocated memory is left for the caller
// to free.
template <typename F>
bool decode(Bytes in, F f) {
    RPC_XDR x;
    rpc_xdrmem_create(&x, reinterpret_cast<char *>(in.data()), static_cast<unsigned>(in.size()),
                      RPC_XDR_DECODE);
    return f(&x);
}

// RFC 4506 section 7: the file "sillyprog", type EXEC with interpreter "lisp", owner "john",
// data "(quit)", encoded in 48 bytes.
struct File {
    // The pointers are borrowed when encoding and own heap blocks after decoding. interp is used
    // only for kinds 1 and 2.
    char *filename;
    int kind;
    char *interp;
    char *owner;
    char *data;
    unsigned int len;
};
// One routine encodes, decodes and frees, depending on the stream's direction. kind is processed
// before it is tested, so on decode the choice rests on the value just read.
rpc_bool_t xdr_file(RPC_XDR *x, File *f) {
    if (!rpc_xdr_string(x, &f->filename, 255) || !rpc_xdr_enum(x, &f->kind)) return FALSE;
    if (f->kind == 1 || f->kind == 2)
        if (!rpc_xdr_string(x, &f->interp, 255)) return FALSE;
    return rpc_xdr_string(x, &f->owner, 32) && rpc_xdr_bytes(x, &f->data, &f->len, 65535);
}

TEST(XdrRfc4506, FileExampleMatchesSection7) {
    // Each text is a length word, its bytes, and zeros up to a multiple of four: "sillyprog" takes
    // 9 bytes and 3 of padding, "(quit)" takes 6 and 2, while "lisp" and "john" need none.
    const Bytes expected = {
        0x00, 0x00, 0x00, 0x09, 's', 'i', 'l', 'l', 'y', 'p', 'r', 'o', 'g', 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 'l', 'i', 's', 'p', 0x00, 0x00, 0x00, 0x04,
        'j', 'o', 'h', 'n', 0x00, 0x00, 0x00, 0x06, '(', 'q', 'u', 'i', 't', ')', 0x00, 0x00};
    char name[] = "sillyprog", interp[] = "lisp", owner[] = "john", data[] = "(quit)";
    File f = {name, 2, interp, owner, data, 6};
    EXPECT_EQ(encode([&](RPC_XDR *x) { return xdr_file(x, &f); }), expected);

    // The null pointers make the decoder allocate the blocks itself.
    File g{};
    ASSERT_TRUE(decode(expected, [&](RPC_XDR *x) { return xdr_file(x, &g); }));
    EXPECT_STREQ(g.filename, "sillyprog");
    EXPECT_EQ(g.kind, 2);
    EXPECT_STREQ(g.interp, "lisp");
    EXPECT_STREQ(g.owner, "john");
    ASSERT_EQ(g.len, 6u);
    EXPECT_EQ(memcmp(g.data, "(quit)", 6), 0);
    // Freeing must also reset the pointers and the length, so that g keeps no stale address.
    rpc_xdr_free(riv5int::xdr_proc<xdr_file>, &g);
    EXPECT_EQ(g.filename, nullptr);
    EXPECT_EQ(g.data, nullptr);
    EXPECT_EQ(g.len, 0u);
}

TEST(XdrPrimitives, IntegersAndExtremes) {
    struct Case {
        int32_t v;
        Bytes wire;
    } cases[] = {{0, {0, 0, 0, 0}},
                 {1, {0, 0, 0, 1}},
                 {-1, {0xff, 0xff, 0xff, 0xff}},
                 {INT32_MIN, {0x80, 0, 0, 0}},
                 {INT32_MAX, {0x7f, 0xff, 0xff, 0xff}}};
    for (auto &c : cases) {
        int32_t v = c.v;
        EXPECT_EQ(encode([&](RPC_XDR *x) { return rpc_xdr_int32(x, &v); }), c.wire);
        int32_t back = 0;
        EXPECT_TRUE(decode(c.wire, [&](RPC_XDR *x) { return rpc_xdr_int32(x, &back); }));
        EXPECT_EQ(back, c.v);
    }
    int64_t h = INT64_MIN;
    EXPECT_EQ(encode([&](RPC_XDR *x) { return rpc_xdr_hyper(x, &h); }),
              (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0}));
    // A long travels as eight bytes with its sign extended, so -2 becomes seven ff bytes and fe.
    long l = -2;
    Bytes lw = encode([&](RPC_XDR *x) { return rpc_xdr_long_hyper(x, &l); });
    EXPECT_EQ(lw, (Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}));
    long lb = 0;
    EXPECT_TRUE(decode(lw, [&](RPC_XDR *x) { return rpc_xdr_long_hyper(x, &lb); }));
    EXPECT_EQ(lb, -2);
    uint64_t uh = 0x0102030405060708ull;
    EXPECT_EQ(encode([&](RPC_XDR *x) { return rpc_xdr_u_hyper(x, &uh); }),
              (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(XdrPrimitives, SixteenBitRangeOnDecode) {
    int16_t s = 0;
    uint16_t u = 0;
    // A 16-bit value fills a whole four-byte word, and the word itself must be in range. ffff8000
    // is -32768, but 00008000 is 32768, one above the largest int16_t.
    EXPECT_TRUE(decode({0xff, 0xff, 0x80, 0x00}, [&](RPC_XDR *x) { return rpc_xdr_int16(x, &s); }));
    EXPECT_EQ(s, -32768);
    EXPECT_FALSE(decode({0x00, 0x00, 0x80, 0x00}, [&](RPC_XDR *x) { return rpc_xdr_int16(x, &s); }));
    EXPECT_TRUE(decode({0x00, 0x00, 0xff, 0xff}, [&](RPC_XDR *x) { return rpc_xdr_u_int16(x, &u); }));
    EXPECT_EQ(u, 65535);
    // 65536 would become 0 if its upper half were dropped, so it has to be refused.
    EXPECT_FALSE(decode({0x00, 0x01, 0x00, 0x00}, [&](RPC_XDR *x) { return rpc_xdr_u_int16(x, &u); }));
}

TEST(XdrPrimitives, BooleansOtherThanZeroOrOneFail) {
    for (auto [wire, ok, val] : std::vector<std::tuple<Bytes, bool, int>>{
             {{0, 0, 0, 0}, true, 0}, {{0, 0, 0, 1}, true, 1}, {{0, 0, 0, 2}, false, 0},
             {{0xff, 0xff, 0xff, 0xff}, false, 0}}) {
        // Starts as neither 0 nor 1, so a decoder that reports success without storing a value is
        // caught.
        rpc_bool_t b = 7;
        EXPECT_EQ(decode(wire, [&](RPC_XDR *x) { return rpc_xdr_bool(x, &b); }) != 0, ok);
        if (ok) {
            EXPECT_EQ(b, val);
        }
    }
}

TEST(XdrPrimitives, PaddingForLengthsZeroToFive) {
    for (unsigned n = 0; n <= 5; n++) {
        std::string s(n, 'a');
        char *p = s.data();
        unsigned len = n;
        Bytes w = encode([&](RPC_XDR *x) { return rpc_xdr_bytes(x, &p, &len, 16); });
        // Rounds n up to a multiple of four: 0 stays 0, 1 to 4 give 4, and 5 gives 8.
        size_t padded = (n + 3) / 4 * 4;
        ASSERT_EQ(w.size(), 4 + padded) << n;
        // The length is big-endian, so a small n sits in the last byte of the first word.
        EXPECT_EQ(w[3], n);
        for (size_t i = 4 + n; i < w.size(); i++) EXPECT_EQ(w[i], 0);
        char *q = nullptr;
        // Matches no n in the loop, which shows that a length of 0 is stored too.
        unsigned qn = 99;
        EXPECT_TRUE(decode(w, [&](RPC_XDR *x) { return rpc_xdr_bytes(x, &q, &qn, 16); }));
        EXPECT_EQ(qn, n);
        free(q);
        // Non-zero padding is refused.
        if (padded > n) {
            // The last byte is padding only when padded exceeds n, so lengths 0 and 4 skip this
            // part.
            Bytes bad = w;
            bad.back() = 1;
            char *r = nullptr;
            unsigned rn = 0;
            EXPECT_FALSE(decode(bad, [&](RPC_XDR *x) { return rpc_xdr_bytes(x, &r, &rn, 16); }));
            free(r);
        }
    }
}

TEST(XdrPrimitives, MaximumLengthsAndStrings) {
    char *p = nullptr;
    unsigned n = 0;
    // Exactly the maximum decodes, one over fails.
    EXPECT_TRUE(decode({0, 0, 0, 4, 'a', 'b', 'c', 'd'},
                       [&](RPC_XDR *x) { return rpc_xdr_bytes(x, &p, &n, 4); }));
    free(p);
    // Back to null, so that the next decode cannot reuse freed memory and a null afterwards shows
    // that nothing was allocated.
    p = nullptr;
    EXPECT_FALSE(decode({0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0},
                        [&](RPC_XDR *x) { return rpc_xdr_bytes(x, &p, &n, 4); }));
    EXPECT_EQ(p, nullptr);
    // A length beyond the input fails without allocating.
    EXPECT_FALSE(decode({0x7f, 0xff, 0xff, 0xff},
                        [&](RPC_XDR *x) { return rpc_xdr_bytes(x, &p, &n, UINT_MAX); }));
    EXPECT_EQ(p, nullptr);

    char *s = nullptr;
    EXPECT_TRUE(decode({0, 0, 0, 2, 'h', 'i', 0, 0}, [&](RPC_XDR *x) { return rpc_xdr_string(x, &s, 2); }));
    EXPECT_STREQ(s, "hi");
    free(s);
    s = nullptr;
    EXPECT_FALSE(decode({0, 0, 0, 3, 'h', 'i', 'x', 0}, [&](RPC_XDR *x) { return rpc_xdr_string(x, &s, 2); }));
    free(s);
    s = nullptr;
    // An embedded NUL makes the text undecodable.
    EXPECT_FALSE(decode({0, 0, 0, 3, 'a', 0, 'b', 0}, [&](RPC_XDR *x) { return rpc_xdr_string(x, &s, 8); }));
    free(s);
    s = nullptr;
    char over[] = "abc";
    char *op = over;
    // The limit holds for encoding too: three characters against a maximum of 2. The stream is set
    // up by hand because encode expects success.
    RPC_XDR x;
    rpc_xdralloc_create(&x, RPC_XDR_ENCODE);
    EXPECT_FALSE(rpc_xdr_string(&x, &op, 2));
    rpc_xdr_destroy(&x);

    // Optional text.
    char *ns = nullptr;
    // A null pointer is sent as a single false word. Present text is a true word followed by an
    // ordinary string.
    EXPECT_EQ(encode([&](RPC_XDR *xx) { return rpc_xdr_nullstring(xx, &ns, 8); }), (Bytes{0, 0, 0, 0}));
    EXPECT_TRUE(decode({0, 0, 0, 1, 0, 0, 0, 1, 'z', 0, 0, 0},
                       [&](RPC_XDR *xx) { return rpc_xdr_nullstring(xx, &ns, 8); }));
    EXPECT_STREQ(ns, "z");
    free(ns);
}

// Has the untyped signature that rpc_xdr_array needs for its element routine.
rpc_bool_t xdr_u32(RPC_XDR *x, void *p) { return rpc_xdr_u_int32(x, static_cast<uint32_t *>(p)); }

TEST(XdrPrimitives, ArraysCheckCountBeforeAllocating) {
    uint32_t *v = nullptr;
    unsigned n = 0;
    // Shares v and n with the checks below and accepts at most 3 elements.
    auto arr = [&](RPC_XDR *x) {
        return rpc_xdr_array(x, reinterpret_cast<char **>(&v), &n, 3, sizeof(uint32_t), xdr_u32);
    };
    EXPECT_TRUE(decode({0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 9}, arr));
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(v[0], 7u);
    EXPECT_EQ(v[1], 9u);
    free(v);
    v = nullptr;
    // All four elements are present in the input, so the limit of 3 is what refuses them.
    EXPECT_FALSE(decode({0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4}, arr));
    EXPECT_EQ(v, nullptr);
    // A count the input cannot hold is refused before allocating.
    uint32_t *w = nullptr;
    unsigned wn = 0;
    // Announces 0x100000 elements with no bytes after the count. With a maximum of UINT_MAX, the
    // limit cannot be the reason for refusal.
    EXPECT_FALSE(decode({0x00, 0x10, 0x00, 0x00}, [&](RPC_XDR *x) {
        return rpc_xdr_array(x, reinterpret_cast<char **>(&w), &wn, UINT_MAX, sizeof(uint32_t), xdr_u32);
    }));
    EXPECT_EQ(w, nullptr);
}

TEST(XdrStreams, MemoryStreamBounds) {
    char buf[8];
    RPC_XDR x;
    rpc_xdrmem_create(&x, buf, sizeof(buf), RPC_XDR_ENCODE);
    uint32_t a = 1;
    EXPECT_TRUE(rpc_xdr_u_int32(&x, &a));
    EXPECT_TRUE(rpc_xdr_u_int32(&x, &a));
    // Two words fill the eight bytes; the third fails and leaves the position at 8.
    EXPECT_FALSE(rpc_xdr_u_int32(&x, &a));
    EXPECT_EQ(rpc_xdr_getpos(&x), 8u);

    // Six bytes hold one word, and the two left over are too few for another. A position equal to
    // the size is valid, one beyond it is not.
    rpc_xdrmem_create(&x, buf, 6, RPC_XDR_DECODE);
    EXPECT_TRUE(rpc_xdr_u_int32(&x, &a));
    EXPECT_FALSE(rpc_xdr_u_int32(&x, &a));
    EXPECT_TRUE(rpc_xdr_setpos(&x, 0));
    EXPECT_TRUE(rpc_xdr_setpos(&x, 6));
    EXPECT_FALSE(rpc_xdr_setpos(&x, 7));
}

// The in-place view and the written bytes stay inside the stream, in every direction.
TEST(XdrStreams, ViewsStayInsideTheStream) {
    char buf[6] = {1, 2, 3, 4, 5, 6};
    RPC_XDR x;
    rpc_xdrmem_create(&x, buf, sizeof(buf), RPC_XDR_DECODE);
    const void *v = nullptr;
    ASSERT_TRUE(riv5int_xdr_get_view(&x, 4, &v));
    // The view points into the buffer itself, not at a copy.
    EXPECT_EQ(v, buf);
    // Only two bytes are left. The refused view must not move the position.
    EXPECT_FALSE(riv5int_xdr_get_view(&x, 3, &v));
    EXPECT_EQ(rpc_xdr_getpos(&x), 4u);
    ASSERT_TRUE(riv5int_xdr_get_view(&x, 2, &v));
    EXPECT_EQ(static_cast<const char *>(v)[1], 6);
    EXPECT_EQ(riv5int_xdr_remaining(&x), 0u);
    EXPECT_TRUE(riv5int::xdr_written(&x).empty());

    // A decode position moved past the end reads nothing.
    x.x_pos = 7;
    uint32_t u;
    // Position 7 in a stream of 6 bytes: a plain unsigned subtraction would wrap to a huge count,
    // so the result has to be held at 0.
    EXPECT_EQ(riv5int_xdr_remaining(&x), 0u);
    EXPECT_FALSE(rpc_xdr_u_int32(&x, &u));

    rpc_xdralloc_create(&x, RPC_XDR_ENCODE);
    EXPECT_TRUE(riv5int::xdr_written(&x).empty());
    // A view is a read, so an encoding stream refuses it even for zero bytes.
    EXPECT_FALSE(riv5int_xdr_get_view(&x, 0, &v));
    for (uint32_t i = 0; i < 100; i++) ASSERT_TRUE(rpc_xdr_u_int32(&x, &i));
    // Moving back does not shorten what was written: 100 words still make 400 bytes, the last one
    // 99.
    ASSERT_TRUE(rpc_xdr_setpos(&x, 8));
    std::span<const char> w = riv5int::xdr_written(&x);
    EXPECT_EQ(w.size(), 400u);
    EXPECT_EQ(w[399], 99);
    rpc_xdr_destroy(&x);
}

TEST(XdrStreams, GrowableStreamGrowsAndReportsPosition) {
    RPC_XDR x;
    rpc_xdralloc_create(&x, RPC_XDR_ENCODE);
    for (uint32_t i = 0; i < 10000; i++) ASSERT_TRUE(rpc_xdr_u_int32(&x, &i));
    EXPECT_EQ(rpc_xdr_getpos(&x), 40000u);
    // Fetched after the last write, because growth may move the buffer.
    const unsigned char *d = static_cast<const unsigned char *>(rpc_xdralloc_getdata(&x));
    EXPECT_EQ(d[39999], 0x0f);  // 9999 = 0x270f
    // Rewrites the second word in place, which leaves the position at 8. The old end must still be
    // reachable afterwards, so the stream remembers how far it was written.
    EXPECT_TRUE(rpc_xdr_setpos(&x, 4));
    uint32_t z = 0xdeadbeef;
    EXPECT_TRUE(rpc_xdr_u_int32(&x, &z));
    EXPECT_EQ(rpc_xdr_getpos(&x), 8u);
    EXPECT_TRUE(rpc_xdr_setpos(&x, 40000));
    rpc_xdr_destroy(&x);
}

// The free path zeroes every block before releasing it.
std::vector<std::vector<unsigned char>> g_released;
// Copies the bytes, since the block itself is gone by the time a test looks at it.
void hook(const void *p, size_t n) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    g_released.emplace_back(b, b + n);
}

// A growable stream wipes each buffer it outgrows, and its last one when destroyed.
TEST(XdrStreams, GrowthWipesOutgrownBuffers) {
    // The list is shared between tests, so each one that uses it empties it first.
    g_released.clear();
    riv5int_xdr_set_release_hook(hook);
    RPC_XDR x;
    rpc_xdralloc_create(&x, RPC_XDR_ENCODE);
    const std::string secret(1000, 'S');
    char *p = const_cast<char *>(secret.data());
    unsigned int n = static_cast<unsigned int>(secret.size());
    // Each call adds a length word and 1000 bytes, 2008 in all. The test counts on this outgrowing
    // at least one buffer, which together with the last one gives two or more released blocks.
    ASSERT_TRUE(rpc_xdr_bytes(&x, &p, &n, 4096));
    ASSERT_TRUE(rpc_xdr_bytes(&x, &p, &n, 4096));
    rpc_xdr_destroy(&x);
    // The hook is global, so it is removed before the checks and does not record blocks from later
    // tests.
    riv5int_xdr_set_release_hook(nullptr);
    ASSERT_GE(g_released.size(), 2u);
    for (auto &blk : g_released)
        for (auto c : blk) EXPECT_EQ(c, 0);
}

TEST(XdrStreams, FreeZeroesBytesAndStrings) {
    g_released.clear();
    riv5int_xdr_set_release_hook(hook);
    File f{};
    const Bytes wire = {0, 0, 0, 3, 'p', 'w', 'd', 0, 0, 0, 0, 0, 0, 0, 0, 1, 'o', 0, 0, 0,
                        0, 0, 0, 4, 's', 'e', 'c', 'r'};
    ASSERT_TRUE(decode(wire, [&](RPC_XDR *x) { return xdr_file(x, &f); }));
    rpc_xdr_free(riv5int::xdr_proc<xdr_file>, &f);
    riv5int_xdr_set_release_hook(nullptr);
    // The kind is 0, so no interpreter is decoded, and "pwd", "o" and "secr" make three blocks.
    ASSERT_EQ(g_released.size(), 3u);
    for (auto &blk : g_released) {
        // Without this, an empty block would pass the zero check below unnoticed.
        EXPECT_FALSE(blk.empty());
        for (auto c : blk) EXPECT_EQ(c, 0);
    }
}

TEST(XdrStreams, FreeAfterPartialDecode) {
    // The data field is cut short: filename and owner were allocated, the free releases them.
    File f{};
    // The data field announces nine bytes and one follows, so the decode fails at its last field.
    const Bytes wire = {0, 0, 0, 1, 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'o', 0, 0, 0, 0, 0, 0, 9, 'x'};
    EXPECT_FALSE(decode(wire, [&](RPC_XDR *x) { return xdr_file(x, &f); }));
    // A failed decode keeps what it had already allocated, and the caller has to free it.
    EXPECT_NE(f.filename, nullptr);
    rpc_xdr_free(riv5int::xdr_proc<xdr_file>, &f);
    EXPECT_EQ(f.filename, nullptr);
    EXPECT_EQ(f.owner, nullptr);
    EXPECT_EQ(f.data, nullptr);
    // Freeing a null object must be harmless.
    rpc_xdr_free(riv5int::xdr_proc<xdr_file>, nullptr);
}

}  // namespace
