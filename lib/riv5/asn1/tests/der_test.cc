// The DER writer and reader against a plain recursive composer, on trees of nested elements
// whose lengths fall on both sides of every length-form boundary.
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "../der.h"

using riv5::asn1::Element;
using riv5::asn1::Reader;
using riv5::asn1::Writer;
using Bytes = std::vector<uint8_t>;

namespace {

// One element of the test tree. The id octet decides which member counts: prim is read when the
// element is primitive and kids when it is constructed, so only one of them is filled.
struct Node {
    uint8_t id = 0;
    Bytes prim;              // contents of a primitive element
    std::vector<Node> kids;  // children of a constructed element
    // Bit 0x20 of the identifier octet marks a constructed element: 0x30 and 0xA3 have it, 0x04
    // does not.
    bool constructed() const { return id & 0x20; }
};

// Primitive sizes: around the one-, two- and three-octet length forms.
size_t pick_size(std::mt19937 &rng) {
    static const size_t sizes[] = {0, 1, 2, 60, 120, 125, 126, 127, 128, 129, 200, 254,
                                   255, 256, 257, 1000, 65533, 65535, 65536, 65537};
    // Seven times in eight a size above 1000 is reduced modulo 200. 65536 then becomes 136, which
    // still needs the two-octet length form.
    size_t i = rng() % (sizeof(sizes) / sizeof(sizes[0]));
    // The big ones rarely, so a tree stays small.
    if (sizes[i] > 1000 && rng() % 8)
        return sizes[i] % 200;
    return sizes[i];
}

Node make_tree(std::mt19937 &rng, int depth) {
    Node n;
    // Depth 0 forces a primitive, which ends the recursion.
    if (depth > 0 && rng() % 3) {
        // Numbers stop at 30 because 31 in the low five bits announces a multi-octet tag, and a
        // Node has room for one identifier octet.
        n.id = static_cast<uint8_t>(0xA0 | (rng() % 31));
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

// Zero takes the short form, so the long form below has at least one length octet. 300 gives be =
// 01 2C and the output 82 01 2C.
void put_length(Bytes &out, size_t n) {
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
        return;
    }
    Bytes be;
    for (size_t v = n; v; v >>= 8)
        be.insert(be.begin(), static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(0x80 | be.size()));
    out.insert(out.end(), be.begin(), be.end());
}

// Each child is composed completely before the parent's length is written, so no length has to be
// patched later. The copying is slow but leaves little to get wrong.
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
    Bytes out{n.id};
    put_length(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void write(Writer &w, const Node &n) {
    if (!n.constructed()) {
        w.primitive(n.id, riv5::asn1::Bytes(n.prim.data(), n.prim.size()));
        return;
    }
    // No length is passed here. The writer has to work it out from what is written before the
    // matching end().
    w.begin(n.id);
    for (const Node &k : n.kids)
        write(w, k);
    w.end();
}

// Reads `n` back from `r` and checks every identifier, length and content byte.
void expect_read(Reader &r, const Node &n) {
    Element e;
    ASSERT_EQ(r.next(e), 0);
    // The three parts rebuild the identifier octet, for example 0x80 | 0x20 | 3 = 0xA3.
    ASSERT_EQ(e.cls | (e.constructed ? 0x20 : 0) | e.number, n.id);
    if (!n.constructed()) {
        ASSERT_EQ(Bytes(e.contents.begin(), e.contents.end()), n.prim);
        return;
    }
    Reader in = riv5::asn1::contents_of(e);
    for (const Node &k : n.kids)
        expect_read(in, k);
    // Leftover bytes would mean that the parent's length covers more than its children.
    EXPECT_TRUE(in.empty());
}

}  // namespace

TEST(DerWriter, NestedTreesMatchAPlainComposer) {
    // The fixed seed gives the same trees on each run, so the round number in a failure message is
    // enough to find the tree again.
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
        ASSERT_EQ(w.size(), want.size()) << round;
        // write_to() gets no capacity, so the buffer must be sized from size() first.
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
        // The builders capture nothing, which lets the lambdas convert to plain function pointers.
        void (*build)(Writer &);
        Bytes want;
    } cases[] = {
        {"nothing", [](Writer &) {}, {}},
        {"empty sequence", [](Writer &w) { w.begin_seq(); w.end(); }, {0x30, 0x00}},
        {"raw bytes inside",
         [](Writer &w) {
             static const uint8_t raw[] = {0x02, 0x01, 0x05};
             w.begin_context(3);
             w.raw(riv5::asn1::Bytes(raw, 3));
             w.end();
         },
         {0xA3, 0x03, 0x02, 0x01, 0x05}},
        {"application tag around an empty sequence",
         [](Writer &w) {
             // 0x61 is the application class 0x40, the constructed bit 0x20 and the number 1.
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
