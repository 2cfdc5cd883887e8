// Port lists of the form "88,750" or "88 750".
#ifndef KDC_PORTS_H
#define KDC_PORTS_H

#include <functional>

#include <riv5/types.h>

// Reads the list from left to right, skipping commas and white space, and hands every decimal
// number (optional sign, digits) to add; the first place where no number can be read ends the
// list. Returns the first nonzero result of add, else 0.
riv5_error_code kdc_for_each_port(const char *list, const std::function<riv5_error_code(int)> &add);

#endif
