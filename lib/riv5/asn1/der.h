// Bounded DER/BER reader and DER writer used by every codec of the message module.
//
// Reader: a view over untrusted bytes, read through the libraries' one cursor (ByteReader):
// every read checks what remains; nothing ever indexes past the view. Low tag numbers only,
// nesting at most kMaxDepth deep, definite lengths of 1 to 4 length octets. Two modes:
//   Mode::der (the default): DER lengths only. A long form for a length below 128, a long form
//     with a leading zero octet, or the indefinite length fails with ASN1_BAD_LENGTH.
//   Mode::ber: also long forms that are not minimal and the indefinite length on constructed
//     elements (ended by two zero octets). Only the decoders that must read BER select it, at
//     their entry point; every reader opened inside an element read in a mode keeps that mode.
// In both modes a length that runs past what remains is ASN1_OVERRUN, more than four length
// octets ASN1_BAD_LENGTH, an indefinite length on a primitive element ASN1_BAD_FORMAT and a
// missing end-of-contents ASN1_MISSING_EOC.
//
// Writer: builds DER forward into one buffer. begin()/end() bracket a constructed element:
// begin() leaves one length octet, which end() fills in when the length is short; the few
// elements with longer lengths get their length octets when the finished encoding is copied
// out (size(), write_to()), so nothing is ever shifted. Small messages never touch the heap.
#ifndef RIV5_ASN1_DER_H
#define RIV5_ASN1_DER_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>

#include <riv5/rvas_err.h>
#include <riv5/types.h>
#include <riv5int/barrier.h>
#include <riv5int/bytes.h>

namespace riv5::asn1 {

using Bytes = std::span<const uint8_t>;

inline constexpr int kMaxDepth = 32;

// Tag classes, as the top two bits of the identifier octet.
inline constexpr uint8_t kUniversal = 0x00;
inline constexpr uint8_t kApplication = 0x40;
inline constexpr uint8_t kContext = 0x80;
inline constexpr uint8_t kConstructed = 0x20;

// Universal tag numbers used by the Kerberos modules.
inline constexpr uint8_t kTagBoolean = 0x01;
inline constexpr uint8_t kTagInteger = 0x02;
inline constexpr uint8_t kTagBitString = 0x03;
inline constexpr uint8_t kTagOctetString = 0x04;
inline constexpr uint8_t kTagOid = 0x06;
inline constexpr uint8_t kTagEnumerated = 0x0A;
inline constexpr uint8_t kTagSequence = 0x10;
inline constexpr uint8_t kTagGeneralizedTime = 0x18;
inline constexpr uint8_t kTagGeneralString = 0x1B;

// How lengths are read (see the top of this file).
enum class Mode : uint8_t { der = 0, ber = 1 };

// Where an element's contents sit: their nesting depth and the mode they are read in, kept in
// one word (twice the depth, plus the mode) so that carrying the mode into every nested reader
// costs the common path nothing.
class Level {
public:
    constexpr Level() = default;
    constexpr Level(int depth, Mode mode) : v_(depth * 2 + static_cast<int>(mode)) {}
    constexpr int depth() const { return v_ >> 1; }
    constexpr Mode mode() const { return static_cast<Mode>(v_ & 1); }
    // The level of the elements inside one at this level.
    constexpr Level inner() const { return from(v_ + 2); }
    constexpr bool too_deep() const { return v_ > 2 * kMaxDepth + 1; }

private:
    static constexpr Level from(int v) {
        Level l;
        l.v_ = v;
        return l;
    }
    int v_ = 0;
};

// One element as read: identifier split in class, constructed bit and number; the contents
// (for an indefinite length, without the end-of-contents octets); the whole element as
// received (identifier through end-of-contents); the level of its contents, whose readers keep
// the mode it was read in.
struct Element {
    uint8_t cls = 0;
    bool constructed = false;
    uint8_t number = 0;
    Bytes contents;
    Bytes whole;
    Level level;

    bool is(uint8_t c, bool cons, uint8_t num) const {
        return cls == c && constructed == cons && number == num;
    }
    Mode mode() const { return level.mode(); }
};

// Reads the element at the start of `in` whose contents sit at `level`: the general case
// (long-form and indefinite lengths, every refusal). It takes the unread bytes rather than the
// reader, so the caller's reader stays in registers on the common path.
riv5_error_code read_element_general(Bytes in, Level level, Element &e);

// The same, moving `in` past the element (on failure `in` stays where it was), with the
// common case (a low tag number and a short-form length) inline.
inline riv5_error_code read_element(riv5int::ByteReader &in, Level level, Element &e) {
    // A look at the identifier and the length octet (a short form has the top bit clear);
    // the element is then taken whole, in one bounded read.
    uint8_t id = 0, len = 0;
    if (!level.too_deep() && in.peek_u8_pair(id, len) && (id & 0x1F) != 0x1F && len < 0x80) {
        e.cls = id & 0xC0;
        e.constructed = (id & kConstructed) != 0;
        e.number = id & 0x1F;
        e.level = level;
        if (!in.bytes(2 + size_t{len}, e.whole)) [[unlikely]]
            return ASN1_OVERRUN;
        e.contents = e.whole.subspan(2);
        return 0;
    }
    e = Element();
    RIV5_TRY(read_element_general(in.rest(), level, e));
    in.skip(e.whole.size());
    return 0;
}

class Reader {
public:
    Reader() = default;
    explicit Reader(Bytes data, int depth = 0, Mode mode = Mode::der)
        : in_(data), level_(depth, mode) {}
    Reader(Bytes data, Level level) : in_(data), level_(level) {}

    bool empty() const { return in_.empty(); }
    size_t remaining() const { return in_.remaining(); }
    Bytes rest() const { return in_.rest(); }
    int depth() const { return level_.depth(); }
    Mode mode() const { return level_.mode(); }
    // The level of what this reader reads from: the contents of its elements sit one deeper.
    Level level() const { return level_; }

    // Reads the next element and advances past it.
    riv5_error_code next(Element &out) {
        return read_element(in_, level_.inner(), out);
    }
    // Reads the next element without advancing.
    riv5_error_code peek(Element &out) const {
        riv5int::ByteReader r = in_;
        return read_element(r, level_.inner(), out);
    }
    // Advances past `e`, the element peek() just read.
    void skip(const Element &e) { in_.skip(e.whole.size()); }
    // When the next element has the identifier octet `id` (a low tag number) and a short
    // length, within the nesting limit, moves past it and gives its contents. Otherwise (an
    // overrun included) leaves the reader as it is, for next() to say why.
    bool take_short(uint8_t id, Bytes &contents) {
        uint8_t got = 0, len = 0;
        Bytes whole;
        if (level_.inner().too_deep() || !in_.peek_u8_pair(got, len) || got != id || len >= 0x80 ||
            !in_.bytes(2 + size_t{len}, whole))
            return false;
        contents = whole.subspan(2);
        return true;
    }

private:
    riv5int::ByteReader in_;
    Level level_;
};

// The reader for the contents of a constructed element, in the element's mode.
inline Reader contents_of(const Element &e) { return Reader(e.contents, e.level); }

// A growable array of trivially copyable values with the first N in place. Memory it lets go
// of is zeroed first: encodings carry keys.
template <typename T, size_t N> class SmallBuf {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    SmallBuf() = default;
    SmallBuf(const SmallBuf &) = delete;
    SmallBuf &operator=(const SmallBuf &) = delete;
    ~SmallBuf() {
        explicit_bzero(data_, size_ * sizeof(T));
        if (data_ != inline_)
            std::free(data_);
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T *data() { return data_; }
    const T *data() const { return data_; }
    T &operator[](size_t i) { return data_[i]; }
    const T &operator[](size_t i) const { return data_[i]; }
    T &back() { return data_[size_ - 1]; }
    void pop_back() { size_--; }

    void push_back(const T &v) {
        if (size_ == cap_)
            grow(1);
        data_[size_++] = v;
    }
    // Makes the size n; values past the old size are left for the caller to fill, values past
    // a smaller new size are zeroed.
    void resize(size_t n) {
        if (n > cap_)
            grow(n - size_);
        else if (n < size_)
            explicit_bzero(data_ + n, (size_ - n) * sizeof(T));
        size_ = n;
    }
    // Makes room for n more values at the end and returns where they go, for the caller to
    // fill in.
    T *extend(size_t n) {
        if (cap_ - size_ < n)
            grow(n);
        T *p = data_ + size_;
        size_ += n;
        return p;
    }
    void append(const T *p, size_t n) {
        if (!n)
            return;
        if (cap_ - size_ < n)
            grow(n);
        std::memcpy(data_ + size_, p, n * sizeof(T));
        size_ += n;
    }

private:
    // Out of line: the callers' common path only compares sizes.
    [[gnu::noinline, gnu::cold]] void grow(size_t more) {
        size_t want = size_ + more;
        if (want < size_ || want > SIZE_MAX / sizeof(T) / 2)
            throw std::bad_alloc();
        size_t cap = cap_ * 2;
        if (cap < want)
            cap = want;
        T *p = static_cast<T *>(std::malloc(cap * sizeof(T)));
        if (!p)
            throw std::bad_alloc();
        std::memcpy(p, data_, size_ * sizeof(T));
        explicit_bzero(data_, size_ * sizeof(T));
        if (data_ != inline_)
            std::free(data_);
        data_ = p;
        cap_ = cap;
    }

    T inline_[N];
    T *data_ = inline_;
    size_t size_ = 0;
    size_t cap_ = N;
};

// The DER length octets of `len` into `out` (up to 9 octets); returns their count.
inline size_t length_octets(size_t len, uint8_t *out) {
    if (len < 0x80) {
        out[0] = static_cast<uint8_t>(len);
        return 1;
    }
    size_t n = 0;
    for (size_t v = len; v; v >>= 8)
        n++;
    out[0] = static_cast<uint8_t>(0x80 | n);
    for (size_t i = 0; i < n; i++)
        out[1 + i] = static_cast<uint8_t>(len >> (8 * (n - 1 - i)));
    return 1 + n;
}

inline size_t length_octet_count(size_t len) {
    size_t n = 1;
    if (len >= 0x80)
        for (size_t v = len; v; v >>= 8)
            n++;
    return n;
}

class Writer {
public:
    // Opens a constructed element with the given identifier octet.
    void begin(uint8_t identifier) {
        uint8_t *head = buf_.extend(2);
        head[0] = identifier;
        head[1] = 0;  // the length octet, when one is enough
        open_.push_back(Open{buf_.size() - 1, extra_});
    }
    // Closes the innermost open element; its length is now known.
    void end() {
        if (open_.empty())
            return;
        Open o = open_.back();
        open_.pop_back();
        // The contents: the bytes written after the length octet and the extra length octets
        // of the long elements closed inside it.
        size_t len = (buf_.size() - o.at - 1) + (extra_ - o.extra_before);
        if (len < 0x80) {
            buf_[o.at] = static_cast<uint8_t>(len);
        } else {
            long_.push_back(Long{o.at, len});
            extra_ += length_octet_count(len) - 1;
        }
    }
    // A complete primitive element.
    void primitive(uint8_t identifier, Bytes contents) {
        size_t len = contents.size();
        uint8_t *out = buf_.extend(1 + length_octet_count(len) + len);
        out[0] = identifier;
        out += 1 + length_octets(len, out + 1);
        if (len)
            std::memcpy(out, contents.data(), len);
    }
    // Raw bytes (an element encoded elsewhere).
    void raw(Bytes bytes) { buf_.append(bytes.data(), bytes.size()); }

    // Context tag [n] (constructed, explicit tagging) and application tag [APPLICATION n].
    void begin_context(uint8_t n) { begin(kContext | kConstructed | n); }
    void begin_app(uint8_t n) { begin(kApplication | kConstructed | n); }
    void begin_seq() { begin(kConstructed | kTagSequence); }

    bool balanced() const { return open_.empty(); }

    // The size of the encoding. An element left open has no length octets.
    size_t size() const { return buf_.size() + extra_ - open_.size(); }
    // Copies the encoding (size() octets) to `out`.
    void write_to(uint8_t *out) const;

private:
    // An open element: where its length octet sits in buf_, and `extra_` when it opened.
    struct Open {
        size_t at;
        size_t extra_before;
    };
    // A closed element whose length needs more than one octet.
    struct Long {
        size_t at;
        size_t len;
    };

    // The encoding, with one length octet for every constructed element; the elements of long_
    // get their full length octets in place of that one when the encoding is copied out.
    SmallBuf<uint8_t, 2048> buf_;
    SmallBuf<Open, 32> open_;
    SmallBuf<Long, 32> long_;  // in the order they closed (inner before outer)
    size_t extra_ = 0;         // length octets of long_ beyond the one in buf_
};

}  // namespace riv5::asn1

#endif
