// Text pieces of the request log lines.
#ifndef KDC_LOGFMT_H
#define KDC_LOGFMT_H

#include <cstddef>

#include <riv5/types.h>

// Cuts a text longer than 127 characters to 124 characters and "..."; returns the text.
char *limit_string(char *name);

// "N etypes {e1 e2 ...}", shortened with "..." to fit the buffer; empty for a negative count or
// a buffer under 26 bytes.
void ktypes2str(char *buf, size_t len, int nktypes, const riv5_enctype *ktype);

#endif
