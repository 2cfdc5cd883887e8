/*
 * Durations as administrators read them: a signed day count, then hours, minutes and seconds.
 * Shared by the administration client and the directory utility.
 */
#ifndef RIV5_REGCTL_STRDUR_H
#define RIV5_REGCTL_STRDUR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "[-]D day[s] HH:MM:SS" in a static 50-byte buffer that the next call overwrites. */
char *strdur(int64_t duration);

#ifdef __cplusplus
}
#endif

#endif
