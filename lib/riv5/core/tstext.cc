// Timestamps as local-time text.
#include <time.h>

#include "core_int.h"

extern "C" {

// Tries the formats in order and takes the first that consumes the whole text and gives a time in
// range, so the order of the table decides ambiguous input. The text 240102030405 fails the
// four-digit-year form for lack of seconds and is later read as 2024-01-02 03:04:05.
riv5_error_code riv5_string_to_timestamp(const char *text, riv5_timestamp *out)
{
    if (text == nullptr || out == nullptr)
        return EINVAL;
    static const char *const formats[] = {
        "%Y%m%d%H%M%S", "%Y.%m.%d.%H.%M.%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S",
        "%Y-%m-%d %H:%M", "%Y-%m-%d", "%y%m%d%H%M%S", "%y%m%d%H%M", "%H:%M:%S", "%H:%M",
        "%x %X", "%d-%b-%Y:%T", "%d-%b-%Y:%R",
    };
    time_t now = time(nullptr);
    for (const char *fmt : formats) {
        struct tm tm;
        bool today = fmt[0] == '%' && fmt[1] == 'H';
        // Formats that hold only a time of day start from today's local date; the others start
        // from a cleared structure.
        if (today) {
            if (localtime_r(&now, &tm) == nullptr)
                continue;
            tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        } else {
            memset(&tm, 0, sizeof(tm));
            // Day zero would make mktime step back into the previous month.
            tm.tm_mday = 1;
        }
        const char *end = strptime(text, fmt, &tm);
        if (end == nullptr || *end != '\0')
            continue;
        // A negative value lets mktime work out whether daylight saving applies on that date.
        tm.tm_isdst = -1;
        time_t t = mktime(&tm);
        if (t == static_cast<time_t>(-1) || t < 0 || t > INT32_MAX)
            continue;
        *out = static_cast<riv5_timestamp>(t);
        return 0;
    }
    return EINVAL;
}

riv5_error_code riv5_timestamp_to_string(riv5_timestamp ts, char *buf, size_t buflen)
{
    if (buf == nullptr || buflen == 0)
        return ENOMEM;
    time_t t = ts;
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr)
        return EINVAL;
    // strftime returns 0 when the text and its NUL do not fit.
    if (strftime(buf, buflen, "%c", &tm) == 0)
        return ENOMEM;
    return 0;
}

// Falls back through the formats until one fits buflen.
riv5_error_code riv5_timestamp_to_sfstring(riv5_timestamp ts, char *buf, size_t buflen, char *pad)
{
    if (buf == nullptr || buflen == 0)
        return ENOMEM;
    static const char *const formats[] = {"%x %X", "%x %R", "%Y-%m-%dT%H:%M:%S", "%Y%m%d%H%M%S",
                                          "%m/%d %H:%M"};
    time_t t = ts;
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr)
        return EINVAL;
    for (const char *fmt : formats) {
        size_t n = strftime(buf, buflen, fmt, &tm);
        if (n == 0)
            continue;
        if (pad != nullptr) {
            // Padding stops at buflen - 1 to leave room for the NUL: text of 14 characters in a
            // buffer of 20 gets 5 pad characters.
            while (n < buflen - 1)
                buf[n++] = *pad;
            buf[n] = '\0';
        }
        return 0;
    }
    return ENOMEM;
}

}  // extern "C"
