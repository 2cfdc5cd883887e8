"""Machine-wide claims on numbers the tests choose (loopback ports, user ids of sandboxes).

Several test runs share this machine and its /tmp; a number one run chose must not be chosen by
another until the first is done with it. A claim is an abstract Unix socket named after the
number: only one process can bind a name, and the name goes away when its socket is closed or
its process ends, however it ends, so nothing is left behind to clean up.
"""

import errno
import socket


def claim(kind, number):
    """The claim on number of kind (a socket to keep, and close to give it up), or None when
    another holder has it."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.bind(("\0riv5-test-%s-%d" % (kind, number)).encode())
    except OSError as e:
        s.close()
        if e.errno == errno.EADDRINUSE:
            return None
        raise
    return s
