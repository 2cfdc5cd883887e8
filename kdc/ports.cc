/*
 * Walks a port list in one pass, handing each number to a callback and stopping at the callback's
 * first error or at the first text that is no number.
 */
#include "ports.h"

#include <cctype>
#include <climits>
#include <string_view>

riv5_error_code kdc_for_each_port(const char *list, const std::function<riv5_error_code(int)> &add)
{
    if (list == nullptr)
        return 0;
    std::string_view s(list);
    size_t i = 0;
    for (;;) {
        while (i < s.size() && (s[i] == ',' || std::isspace(static_cast<unsigned char>(s[i]))))
            i++;
        size_t j = i;
        bool negative = false;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) {
            negative = s[j] == '-';
            j++;
        }
        if (j >= s.size() || !std::isdigit(static_cast<unsigned char>(s[j])))
            return 0;
        long long value = 0;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
            // Growth stops once value reaches INT_MAX, so long digit runs cannot overflow:
            // 99999999999 ends up clamped to 2147483647.
            if (value < INT_MAX)
                value = value * 10 + (s[j] - '0');
            j++;
        }
        if (value > INT_MAX)
            value = INT_MAX;
        if (negative)
            value = -value;
        riv5_error_code ret = add(static_cast<int>(value));
        if (ret != 0)
            return ret;
        i = j;
    }
}
