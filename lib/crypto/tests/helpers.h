// Small helpers shared by the crypto tests.
#pragma once

#include <riv5/crypto.h>
#include <riv5/riv5_err.h>
#include <riv5/rv5m_err.h>
#include <riv5int/crypto.h>

#include <string>
#include <vector>

std::vector<unsigned char> unhex(const std::string &hex);
std::string hex(const unsigned char *p, size_t n);
inline std::string hex(const std::vector<unsigned char> &v) { return hex(v.data(), v.size()); }

// A keyblock that owns a copy of the bytes.
struct TestKey {
    // kb.contents points into this vector, so kb is usable only while the TestKey lives and must
    // not be passed to the library's free functions.
    std::vector<unsigned char> bytes;
    riv5_keyblock kb{};
    TestKey(riv5_enctype e, const std::string &hexkey) : bytes(unhex(hexkey)) {
        kb.enctype = e;
        kb.length = unsigned(bytes.size());
        kb.contents = bytes.data();
    }
    // A member-wise copy of kb would still point at the source object's bytes.
    TestKey(const TestKey &) = delete;
};

// Borrows v's buffer: resizing v afterwards invalidates d.data.
inline riv5_data as_data(std::vector<unsigned char> &v) {
    riv5_data d{};
    d.length = unsigned(v.size());
    d.data = reinterpret_cast<char *>(v.data());
    return d;
}
inline riv5_data as_data(std::string &&) = delete; // would dangle
inline riv5_data as_data(const std::string &s) {
    riv5_data d{};
    d.length = unsigned(s.size());
    // The cast only satisfies the field's type; the result must be used as input, not written
    // through.
    d.data = const_cast<char *>(s.data());
    return d;
}
