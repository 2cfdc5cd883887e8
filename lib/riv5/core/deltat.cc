// Durations as text: "300", "1d2h30m", "90m", "1:30", "2d 1:30:00"; output "1 day 00:00:00".
#include <stdio.h>

#include <cstdint>

#include "core_int.h"

namespace {

// Converts durations between text and a signed 32-bit count of seconds. riv5_string_to_deltat
// trims blanks, takes off a minus sign, then tries a bare number, clock_form and unit_form in
// turn; each must consume the whole string. Sums are held in 64 bits and compared with INT32_MAX
// before narrowing. riv5_deltat_to_string works in 64 bits as well.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Reads digits at s[i...]; false when none or beyond 32 bits.
bool number(std::string_view s, size_t &i, int64_t *out)
{
    size_t b = i;
    int64_t v = 0;
    while (i < s.size() && is_digit(s[i])) {
        v = v * 10 + (s[i] - '0');
        // Checked after each digit, so v never gets near the 64-bit limit however long the input
        // is.
        if (v > INT32_MAX)
            return false;
        i++;
    }
    *out = v;
    return i > b;
}

void skip_blanks(std::string_view s, size_t &i)
{
    while (i < s.size() && is_blank(s[i]))
        i++;
}

// [<n>d blanks] H:MM[:SS]
bool clock_form(std::string_view s, int64_t *out)
{
    size_t i = 0;
    int64_t days = 0, n;
    if (!number(s, i, &n))
        return false;
    // The first number turns out to be days, so a second one must follow for the hours: "2d
    // 1:30:00" gives 172800 + 5400 = 178200.
    if (i < s.size() && (s[i] == 'd' || s[i] == 'D')) {
        days = n;
        i++;
        skip_blanks(s, i);
        if (!number(s, i, &n))
            return false;
    }
    int64_t hours = n;
    // Takes exactly two digits, 00 to 59, for minutes and seconds. Hours have no such limit, so
    // "90:00" is 324000.
    auto two = [&](int64_t *v) {
        if (i + 2 > s.size() || !is_digit(s[i]) || !is_digit(s[i + 1]))
            return false;
        *v = (s[i] - '0') * 10 + (s[i + 1] - '0');
        i += 2;
        return *v <= 59;
    };
    if (i >= s.size() || s[i] != ':')
        return false;
    i++;
    int64_t mins, secs = 0;
    if (!two(&mins))
        return false;
    if (i < s.size() && s[i] == ':') {
        i++;
        if (!two(&secs))
            return false;
    }
    if (i != s.size())
        return false;
    *out = days * 86400 + hours * 3600 + mins * 60 + secs;
    return true;
}

// <n>d <n>h <n>m <n>s, at least one, in this order.
bool unit_form(std::string_view s, int64_t *out)
{
    static const char units[] = {'d', 'h', 'm', 's'};
    static const int64_t scale[] = {86400, 3600, 60, 1};
    size_t i = 0;
    int next = 0;
    int64_t total = 0;
    bool any = false;
    while (i < s.size()) {
        int64_t n;
        if (!number(s, i, &n) || i >= s.size())
            return false;
        // Setting bit 0x20 lower-cases an ASCII letter, so "1D" equals "1d".
        char u = static_cast<char>(s[i] | 0x20);
        // The search starts after the last unit used, which rejects repeats and wrong order:
        // "1d2h30m" gives 86400 + 7200 + 1800 = 95400, but in "30m1h" the h is no longer found.
        int k = next;
        while (k < 4 && units[k] != u)
            k++;
        if (k == 4)
            return false;
        total += n * scale[k];
        if (total > INT32_MAX)
            return false;
        next = k + 1;
        any = true;
        i++;
        skip_blanks(s, i);
    }
    *out = total;
    return any;
}

}  // namespace

extern "C" {

riv5_error_code riv5_string_to_deltat(const char *text, riv5_deltat *out)
{
    if (text == nullptr || out == nullptr)
        return RIV5_DELTAT_BADFORMAT;
    std::string_view s(text);
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    bool neg = false;
    if (!s.empty() && s[0] == '-') {
        neg = true;
        s.remove_prefix(1);
    }
    if (s.empty())
        return RIV5_DELTAT_BADFORMAT;
    int64_t v = 0;
    size_t i = 0;
    bool ok = false;
    // Each form below rescans from its own index, so a failed attempt here leaves nothing behind.
    if (number(s, i, &v) && i == s.size())
        ok = true;
    else
        ok = clock_form(s, &v) || unit_form(s, &v);
    // clock_form does no range check on its sum, so it happens here. The sign is applied
    // afterwards, making -INT32_MAX the lowest result.
    if (!ok || v > INT32_MAX)
        return RIV5_DELTAT_BADFORMAT;
    *out = static_cast<riv5_deltat>(neg ? -v : v);
    return 0;
}

riv5_error_code riv5_deltat_to_string(riv5_deltat d, char *buf, size_t buflen)
{
    if (buf == nullptr)
        return EINVAL;
    int64_t v = d;
    const char *sign = "";
    if (v < 0) {
        sign = "-";
        // Negated in 64 bits, because the lowest 32-bit value has no positive 32-bit counterpart.
        v = -v;
    }
    // 95400 splits into 1 day, 26 % 24 = 2 hours, 30 minutes and 0 seconds, printed as "1 day
    // 02:30:00".
    long long days = v / 86400, hours = (v / 3600) % 24, mins = (v / 60) % 60, secs = v % 60;
    int n;
    if (days > 0)
        n = snprintf(buf, buflen, "%s%lld day%s %02lld:%02lld:%02lld", sign, days,
                     days > 1 ? "s" : "", hours, mins, secs);
    else
        n = snprintf(buf, buflen, "%s%lld:%02lld:%02lld", sign, hours, mins, secs);
    // snprintf returns the length it needed, so a value of buflen or more means the text was cut
    // off.
    if (n < 0 || static_cast<size_t>(n) >= buflen)
        return ENOMEM;
    return 0;
}

}  // extern "C"
