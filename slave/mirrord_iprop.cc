// mirrord's incremental-propagation client. It speaks to regsrvd through the client-side
// administration library, which this build does not have yet: with incremental propagation
// enabled the poller says so and ends, and full propagations keep working.
#include <errno.h>
#include <syslog.h>

#include <riv5.h>
#include <riv5int/i18n.h>

#include "mirrord.h"

riv5_error_code do_iprop(riv5_context ctx)
{
    (void)ctx;
    com_err(md.progname, EOPNOTSUPP, _("incremental propagation client is not available"));
    return EOPNOTSUPP;
}
