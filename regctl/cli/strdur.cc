// The duration text of the administration programs.
#include "strdur.h"

#include <stdio.h>

#include <riv5int/i18n.h>

extern "C" char *strdur(int64_t duration) {
    static char out[50];
    const char *neg = "";
    // Kept unsigned so that the most negative value has a magnitude too.
    uint64_t d = static_cast<uint64_t>(duration);
    if (duration < 0) {
        neg = "-";
        d = 0 - d;
    }
    uint64_t days = d / 86400;
    uint64_t hours = (d % 86400) / 3600;
    uint64_t minutes = (d % 3600) / 60;
    uint64_t seconds = d % 60;
    snprintf(out, sizeof(out), "%s%d %s %02d:%02d:%02d", neg, static_cast<int>(days),
             days == 1 ? _("day") : _("days"), static_cast<int>(hours),
             static_cast<int>(minutes), static_cast<int>(seconds));
    return out;
}
