// Bounded DER/BER reader and DER writer used by every codec of the message module.
//
// Reader: a view over untrusted bytes. Every read checks what remains; nothing ever indexes
// past the view. It accepts a small BER subset on input: definite lengths in short or long form
// (1 to 4 length octets, minimal or not), the indefinite length on constructed elements (ended
// by two zero octets), low tag numbers only, and nesting at most kMaxDepth deep.
//
// Writer: builds DER forward into a growable buffer; begin()/end() bracket a constructed
// element and end() inserts the definite length once the contents are known.
#ifndef RIV5_ASN1_DER_H
#define RIV5_ASN1_DER_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <riv5/types.h>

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
inline constexpr uint8_t kTagSequence = 0x10;
inline constexpr uint8_t kTagGeneralizedTime = 0x18;
inline constexpr uint8_t kTagGeneralString = 0x1B;

// One element as read: identifier split in class, constructed bit and number; the contents
// (for an indefinite length, without the end-of-contents octets); the whole element as
// received (identifier through end-of-contents).
struct Element {
    uint8_t cls = 0;
    bool constructed = false;
    uint8_t number = 0;
    bool indefinite = false;
    Bytes contents;
    Bytes whole;
    int depth = 0;  // nesting depth of the contents

    bool is(uint8_t c, bool cons, uint8_t num) const {
        return cls == c && constructed == cons && number == num;
    }
};

class Reader {
public:
    Reader() = default;
    explicit Reader(Bytes data, int depth = 0) : data_(data), depth_(depth) {}

    bool empty() const { return data_.empty(); }
    size_t remaining() const { return data_.size(); }
    Bytes rest() const { return data_; }
    int depth() const { return depth_; }

    // Reads the next element and advances past it.
    riv5_error_code next(Element &out);
    // Reads the next element without advancing.
    riv5_error_code peek(Element &out) const;

private:
    Bytes data_;
    int depth_ = 0;
};

// The reader for the contents of a constructed element.
inline Reader contents_of(const Element &e) { return Reader(e.contents, e.depth); }

class Writer {
public:
    // Opens a constructed element with the given identifier octet.
    void begin(uint8_t identifier);
    // Closes the innermost open element, inserting its length.
    void end();
    // A complete primitive element.
    void primitive(uint8_t identifier, Bytes contents);
    // Raw bytes (an element encoded elsewhere).
    void raw(Bytes bytes);

    // Context tag [n] (constructed, explicit tagging) and application tag [APPLICATION n].
    void begin_context(uint8_t n) { begin(kContext | kConstructed | n); }
    void begin_app(uint8_t n) { begin(kApplication | kConstructed | n); }
    void begin_seq() { begin(kConstructed | kTagSequence); }

    bool balanced() const { return open_.empty(); }
    std::vector<uint8_t> &buffer() { return buf_; }

private:
    std::vector<uint8_t> buf_;
    std::vector<size_t> open_;
};

}  // namespace riv5::asn1

#endif
