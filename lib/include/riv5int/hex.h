/*
 * riv5int/hex.h: the value of one hexadecimal digit, header-only C++.
 */
#ifndef RIV5INT_HEX_H
#define RIV5INT_HEX_H

#ifdef __cplusplus

namespace riv5int {

// 0 to 15 for a hexadecimal digit of either case, -1 for any other character.
constexpr int hex_digit(int c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace riv5int

#endif /* __cplusplus */

#endif /* RIV5INT_HEX_H */
