/*
 * Free-form date and time text, as administrators type it, to seconds since the epoch, and the
 * time-stamp text of the administration programs.
 */
#ifndef RIV5_REGCTL_GETDATE_H
#define RIV5_REGCTL_GETDATE_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Parses text such as "2013-06-17 10:30", "3 days ago", "next monday" or "never" and returns
 * seconds since the epoch, or -1 when the text cannot be parsed or converted (a result of exactly
 * -1 is returned as 0). Uses the current time and the local time zone. Not re-entrant.
 */
int64_t get_date(const char *text);

/*
 * A 32-bit time stamp as local time ("%a %b %d %H:%M:%S %Z %Y") in a static 40-byte buffer that
 * the next call overwrites.
 */
char *strdate(int32_t when);

#ifdef __cplusplus
}
#endif

#endif
