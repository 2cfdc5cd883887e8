// Builds file-format fixtures by hand, in either byte order. A test's own builder derives from it
// (FixtureBytes<Builder>) and adds the format's strings and records; every step returns the
// derived builder so calls chain.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

// Whether this host is big-endian (the byte order of the formats' oldest versions).
inline bool host_big() {
    uint16_t one = 1;
    uint8_t b;
    std::memcpy(&b, &one, 1);
    return b == 0;
}

template <class Derived>
struct FixtureBytes {
    bool big = true;
    std::vector<uint8_t> v;

    Derived &u8(uint8_t x) {
        v.push_back(x);
        return self();
    }
    Derived &u16(uint16_t x) {
        if (big) {
            v.push_back(x >> 8);
            v.push_back(x & 0xff);
        } else {
            v.push_back(x & 0xff);
            v.push_back(x >> 8);
        }
        return self();
    }
    Derived &u32(uint32_t x) {
        for (int i = 0; i < 4; i++)
            v.push_back(static_cast<uint8_t>(x >> (big ? 24 - 8 * i : 8 * i)));
        return self();
    }

private:
    Derived &self() { return static_cast<Derived &>(*this); }
};
