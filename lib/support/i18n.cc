// Binding of the project's text domain to its catalogue directory.
#include <mutex>

#include "riv5int/i18n.h"

#ifndef RIV5_LOCALEDIR
#define RIV5_LOCALEDIR "/usr/local/share/locale"
#endif

extern "C" void riv5int_i18n_init(void)
{
    static std::once_flag once;
    std::call_once(once, [] { bindtextdomain(RIV5_TEXT_DOMAIN, RIV5_LOCALEDIR); });
}
