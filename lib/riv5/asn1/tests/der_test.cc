// The DER writer and reader against a plain recursive composer, on trees of nested elements
// whose lengths fall on both sides of every length-form boundary; the reader's length forms
// in its DER and BER modes; INTEGER encodings.
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <riv5/rvas_err.h>

#include "../der.h"
#include "../prim.h"

using riv5::asn1::Element;
using riv5::asn1::Mode;
using riv5::asn1::Reader;
using riv5::asn1::Writer;
using Bytes = std::vector<uint8_t>;

namespace {

// The 0x20 bit of id decides which member counts. With it set, as in 0x30 or 0xA3, the contents
// are the kids in order and prim is ignored; without it, as in 0x04, the contents are prim and
// kids is ignored.
struct Node {
    uint8_t id = 0;
    Bytes prim;              // contents of a primitive element
    std::vector<Node> kids;  // children of a constructed element
    bool constructed() const { return id & 0x20; }
};

// Primitive sizes: around the one-, two- and three-octet length forms.
size_t pick_size(std::mt19937 &rng) {
    static const size_t sizes[] = {0, 1, 2, 60, 120, 125, 126, 127, 128, 129, 200, 254,
                                   255, 256, 257, 1000, 65533, 65535, 65536, 65537};
    size_t i = rng() % (sizeof(sizes) / sizeof(sizes[0]));
    // The big ones rarely, so a tree stays small.
    if (sizes[i] > 1000 && rng() % 8)
        return sizes[i] % 200;
    // Sizes up to 1000 come here as they stand and bigger ones about one time in eight. The other
    // big picks are folded to below 200, so 65535 becomes 135, which still needs the long form.
    return sizes[i];
}

// Builds a random tree by recursion. Each level passes depth - 1 down and depth 0 can only give a
// leaf, which bounds the nesting; above that about two nodes in three are constructed.
Node make_tree(std::mt19937 &rng, int depth) {
    Node n;
    if (depth > 0 && rng() % 3) {
        // A context-specific constructed identifier with a tag number from 0 to 30. Number 31 is
        // left out because those five bits all set announce the high tag number form, which takes
        // further octets and which the reader refuses.
        n.id = static_cast<uint8_t>(0xA0 | (rng() % 31));
        // Zero is a possible count, so constructed elements with empty contents turn up in the
        // trees too.
        size_t kids = rng() % 5;
        for (size_t i = 0; i < kids; i++)
            n.kids.push_back(make_tree(rng, depth - 1));
    } else {
        n.id = 0x04;
        n.prim.resize(pick_size(rng));
        for (auto &b : n.prim)
            b = static_cast<uint8_t>(rng());
    }
    return n;
}

// The reference for the writer's lengths, in the minimal DER form. Below 128 the length is its own
// octet; otherwise the octets of n follow a count octet, so 300 gives 82 01 2C.
void put_length(Bytes &out, size_t n) {
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
        return;
    }
    Bytes be;
    // Putting each low octet in front leaves them in big-endian order with no leading zero. n is
    // at least 128 here, so there is at least one octet.
    for (size_t v = n; v; v >>= 8)
        be.insert(be.begin(), static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(0x80 | be.size()));
    out.insert(out.end(), be.begin(), be.end());
}

// Encodes bottom up: the body is complete before its header is made, so its length is simply
// measured. It shares no code with Writer, which is what makes the comparison worth something.
Bytes compose(const Node &n) {
    Bytes body;
    if (n.constructed()) {
        for (const Node &k : n.kids) {
            Bytes kb = compose(k);
            body.insert(body.end(), kb.begin(), kb.end());
        }
    } else {
        body = n.prim;
    }
    // The braces make a vector of one octet; parentheses would make one of n.id zero octets.
    Bytes out{n.id};
    put_length(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Drives the Writer over the same tree that compose walks. The end call must come after all the
// kids have been written, since the begin and end pair is what encloses them.
void write(Writer &w, const Node &n) {
    if (!n.constructed()) {
        w.primitive(n.id, riv5::asn1::Bytes(n.prim.data(), n.prim.size()));
        return;
    }
    w.begin(n.id);
    for (const Node &k : n.kids)
        write(w, k);
    w.end();
}

// Reads `n` back from `r` and checks every identifier, length and content byte.
void expect_read(Reader &r, const Node &n) {
    Element e;
    ASSERT_EQ(r.next(e), 0);
    // Puts the identifier octet together again from its parts: the class bits, the constructed bit
    // and the tag number. This works because the trees use numbers below 31, which fit in the low
    // five bits.
    ASSERT_EQ(e.cls | (e.constructed ? 0x20 : 0) | e.number, n.id);
    if (!n.constructed()) {
        ASSERT_EQ(Bytes(e.contents.begin(), e.contents.end()), n.prim);
        return;
    }
    // The kids are read through a reader confined to this element's contents, so a wrong length
    // shows up as a failed read or as octets left over at the end.
    Reader in = riv5::asn1::contents_of(e);
    for (const Node &k : n.kids)
        expect_read(in, k);
    EXPECT_TRUE(in.empty());
}

}  // namespace

TEST(DerWriter, NestedTreesMatchAPlainComposer) {
    // A fixed seed gives the same 400 trees on each run, so a failing round can be repeated.
    std::mt19937 rng(20261226);
    for (int round = 0; round < 400; round++) {
        Node root;
        root.id = 0x30;
        size_t tops = 1 + rng() % 4;
        for (size_t i = 0; i < tops; i++)
            root.kids.push_back(make_tree(rng, 5));
        Writer w;
        write(w, root);
        ASSERT_TRUE(w.balanced());
        Bytes want = compose(root);
        // write_to gets a pointer and no capacity, so the buffer below is as big as size() says.
        // The sizes are compared first, before anything is written into it.
        ASSERT_EQ(w.size(), want.size()) << round;
        Bytes got(w.size());
        w.write_to(got.data());
        ASSERT_EQ(got, want) << round;
        Reader r(riv5::asn1::Bytes(got.data(), got.size()));
        expect_read(r, root);
        EXPECT_TRUE(r.empty());
    }
}

TEST(DerWriter, EmptyAndRawPieces) {
    struct Case {
        const char *what;
        // A lambda without captures converts to this plain function pointer, so each case can
        // carry its own build steps.
        void (*build)(Writer &);
        Bytes want;
    } cases[] = {
        {"nothing", [](Writer &) {}, {}},
        {"empty sequence", [](Writer &w) { w.begin_seq(); w.end(); }, {0x30, 0x00}},
        {"raw bytes inside",
         [](Writer &w) {
             // The array is static so that its bytes still exist when write_to runs, which is
             // after this lambda has returned.
             static const uint8_t raw[] = {0x02, 0x01, 0x05};
             w.begin_context(3);
             w.raw(riv5::asn1::Bytes(raw, 3));
             w.end();
         },
         {0xA3, 0x03, 0x02, 0x01, 0x05}},
        {"application tag around an empty sequence",
         [](Writer &w) {
             // The two ends close the innermost element first: the sequence becomes 30 00, and
             // those two octets are the contents of 61 02.
             w.begin_app(1);
             w.begin_seq();
             w.end();
             w.end();
         },
         {0x61, 0x02, 0x30, 0x00}},
    };
    for (const auto &c : cases) {
        Writer w;
        c.build(w);
        Bytes got(w.size());
        w.write_to(got.data());
        EXPECT_EQ(got, c.want) << c.what;
    }
}

// INTEGERs take the fewest octets of two's complement that hold them, on both sides of every
// octet boundary, and read back as written.
TEST(DerWriter, IntegersAreMinimal) {
    // The top bit of the first octet is the sign. 128 therefore needs a zero octet in front, since
    // 80 alone is -128, and -129 needs FF 7F, since 7F alone is 127.
    struct Case {
        int64_t v;
        Bytes contents;
    } cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x00, 0x80}},
        {255, {0x00, 0xFF}},
        {256, {0x01, 0x00}},
        {32767, {0x7F, 0xFF}},
        {32768, {0x00, 0x80, 0x00}},
        {-1, {0xFF}},
        {-128, {0x80}},
        {-129, {0xFF, 0x7F}},
        {-32768, {0x80, 0x00}},
        {-32769, {0xFF, 0x7F, 0xFF}},
        {INT32_MAX, {0x7F, 0xFF, 0xFF, 0xFF}},
        {INT32_MIN, {0x80, 0x00, 0x00, 0x00}},
        {UINT32_MAX, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
        {INT64_MAX, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {INT64_MIN, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto &c : cases) {
        Writer w;
        riv5::asn1::enc_int(w, c.v);
        Bytes got(w.size());
        w.write_to(got.data());
        // One length octet is enough here, as the longest contents are eight octets.
        Bytes want = {0x02, static_cast<uint8_t>(c.contents.size())};
        want.insert(want.end(), c.contents.begin(), c.contents.end());
        EXPECT_EQ(got, want) << c.v;
        // dec_int32 yields 32 bits, so for the values outside that range only the encoding is
        // checked.
        if (c.v < INT32_MIN || c.v > INT32_MAX)
            continue;
        Element e;
        ASSERT_EQ(Reader(riv5::asn1::Bytes(got.data(), got.size())).next(e), 0) << c.v;
        riv5_int32 back = 0;
        EXPECT_EQ(riv5::asn1::dec_int32(e, &back), 0) << c.v;
        EXPECT_EQ(back, c.v);
    }
}

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

riv5::asn1::Bytes span(const Bytes &b) { return riv5::asn1::Bytes(b.data(), b.size()); }

}  // namespace

TEST(DerReader, LengthFormsInEachMode) {
    const Bytes five{1, 2, 3, 4, 5};
    const Bytes big(128, 0x55);
    const Bytes inner{0x04, 0x01, 0xAA};
    struct Case {
        const char *what;
        Bytes in;
        riv5_error_code der, ber;  // the result in each mode
        Bytes contents;            // when read
    } cases[] = {
        {"short form", cat({{0x04, 0x05}, five}), 0, 0, five},
        {"long form for 128", cat({{0x04, 0x81, 0x80}, big}), 0, 0, big},
        {"two octets for 256", cat({{0x04, 0x82, 0x01, 0x00}, big, big}), 0, 0, cat({big, big})},
        {"two octets for 128", cat({{0x04, 0x82, 0x00, 0x80}, big}), ASN1_BAD_LENGTH, 0, big},
        {"long form for a short length", cat({{0x04, 0x81, 0x05}, five}), ASN1_BAD_LENGTH, 0,
         five},
        {"leading zero octet", cat({{0x04, 0x82, 0x00, 0x05}, five}), ASN1_BAD_LENGTH, 0, five},
        {"four length octets", cat({{0x04, 0x84, 0, 0, 0, 0x05}, five}), ASN1_BAD_LENGTH, 0, five},
        {"long form of zero", {0x04, 0x81, 0x00}, ASN1_BAD_LENGTH, 0, {}},
        {"indefinite", cat({{0x30, 0x80}, inner, {0, 0}}), ASN1_BAD_LENGTH, 0, inner},
        {"indefinite, nested", cat({{0x30, 0x80, 0xA0, 0x80}, inner, {0, 0, 0, 0}}),
         ASN1_BAD_LENGTH, 0, cat({{0xA0, 0x80}, inner, {0, 0}})},
        // Refused in both modes.
        {"five length octets", cat({{0x04, 0x85, 0, 0, 0, 0, 0x05}, five}), ASN1_BAD_LENGTH,
         ASN1_BAD_LENGTH, {}},
        {"indefinite primitive", {0x04, 0x80, 0xAA, 0, 0}, ASN1_BAD_FORMAT, ASN1_BAD_FORMAT, {}},
        {"length octets cut short", {0x04, 0x82, 0x01}, ASN1_OVERRUN, ASN1_OVERRUN, {}},
        {"contents cut short", {0x04, 0x81, 0x80, 0x00}, ASN1_OVERRUN, ASN1_OVERRUN, {}},
        {"end-of-contents missing", cat({{0x30, 0x80}, inner}), ASN1_BAD_LENGTH, ASN1_MISSING_EOC,
         {}},
        {"high tag number", {0x1F, 0x01, 0x01, 0x00}, ASN1_BAD_ID, ASN1_BAD_ID, {}},
    };
    for (const auto &c : cases) {
        for (Mode mode : {Mode::der, Mode::ber}) {
            riv5_error_code want = mode == Mode::der ? c.der : c.ber;
            Reader r(span(c.in), 0, mode);
            Element e;
            ASSERT_EQ(r.next(e), want) << c.what << (mode == Mode::der ? " (DER)" : " (BER)");
            if (want) {
                // The reader must not move on an error, so a caller still sees the whole input
                // afterwards.
                EXPECT_EQ(r.remaining(), c.in.size()) << c.what;  // a failed read stays put
                continue;
            }
            EXPECT_EQ(Bytes(e.contents.begin(), e.contents.end()), c.contents) << c.what;
            // The whole covers the header and, for the indefinite form, the end-of-contents octets
            // too. In the first indefinite case whole is 7 octets while contents is the 3 of
            // inner.
            EXPECT_EQ(e.whole.size(), c.in.size()) << c.what;
            EXPECT_TRUE(r.empty()) << c.what;
            EXPECT_EQ(e.mode(), mode) << c.what;
        }
    }
}

TEST(DerReader, NestedReadersKeepTheMode) {
    // A DER SEQUENCE { [0] { [1] OCTET STRING with a non-minimal length } }: only the innermost
    // element is BER, three readers down.
    const Bytes in{0x30, 0x0A, 0xA0, 0x08, 0xA1, 0x06, 0x04, 0x84, 0, 0, 0, 0x00};
    for (Mode mode : {Mode::der, Mode::ber}) {
        Reader top(span(in), 0, mode);
        Element seq, f0, f1, leaf;
        ASSERT_EQ(top.next(seq), 0);
        Reader a = riv5::asn1::contents_of(seq);
        EXPECT_EQ(a.mode(), mode);
        ASSERT_EQ(a.next(f0), 0);
        Reader b = riv5::asn1::contents_of(f0);
        // peek fills in f1 and leaves the reader in front of it; skip then moves past that
        // element, after which b is empty.
        ASSERT_EQ(b.peek(f1), 0);
        b.skip(f1);
        EXPECT_TRUE(b.empty());
        Reader c = riv5::asn1::contents_of(f1);
        // top starts at depth 0 and contents_of has been applied three times in a row, each adding
        // one.
        EXPECT_EQ(c.depth(), 3);
        // The three outer lengths are in DER form, so a DER reader gets this far and fails at the
        // leaf. That shows contents_of hands the mode down.
        EXPECT_EQ(c.next(leaf), mode == Mode::ber ? 0 : ASN1_BAD_LENGTH);
    }
    // A reader made without a mode reads DER.
    Reader plain(span(in));
    EXPECT_EQ(plain.mode(), Mode::der);
}
