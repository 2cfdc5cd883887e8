"""Loopback ports for the test daemons, safe from the neighbours on a shared machine.

A port that was merely free when a test chose it can be taken before the daemon binds it: by
the kernel, which hands out ports of its ephemeral range to every client socket (each connect,
each first datagram sent) and to every bind to port 0, or by another test that chose the same
number meanwhile. So the ports come from below the ephemeral range, which the kernel never
hands out by itself, and each is claimed machine-wide (harness.claims) while its test gets
ready to bind it. A port is only chosen when nothing listens or is bound on it, for UDP and
TCP, IPv4 and IPv6.
"""

import random
import socket
import time

from harness.claims import claim

# Claims older than this are given up: the daemons have bound their ports long before.
HOLD_SECONDS = 600
_held = []  # (time claimed, port, claim)


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


def candidate_range():
    """The ports the tests choose from: those below the kernel's ephemeral range (or above it,
    when it leaves too few below)."""
    low, high = _ephemeral_range()
    if low - 10000 >= 2000:
        return 10000, low - 1
    if 65535 - high >= 2000:
        return high + 1, 65535
    return 10000, 65535


def _bindable(port):
    """Whether nothing uses port for UDP or TCP on any IPv4 or IPv6 address."""
    families = [(socket.AF_INET, "0.0.0.0")]
    if socket.has_ipv6:
        families.append((socket.AF_INET6, "::"))
    for family, wildcard in families:
        for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
            try:
                s = socket.socket(family, kind)
            except OSError:
                continue  # no IPv6 on this machine
            try:
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                if kind == socket.SOCK_STREAM:
                    # A listener closed a moment ago leaves connections in TIME_WAIT; the
                    # daemons bind with SO_REUSEADDR too.
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((wildcard, port))
            except OSError:
                return False
            finally:
                s.close()
    return True


def _release_old():
    now = time.monotonic()
    while _held and now - _held[0][0] > HOLD_SECONDS:
        _held.pop(0)[2].close()


def free_ports(count, host="127.0.0.1"):
    """count distinct ports free for both UDP and TCP, claimed for this process (host is kept
    for the callers; the check covers every address)."""
    _release_old()
    low, high = candidate_range()
    ports = []
    for _ in range(20000):
        if len(ports) == count:
            return ports
        port = random.randint(low, high)
        if port in ports:
            continue
        holder = claim("port", port)
        if holder is None:
            continue
        if not _bindable(port):
            holder.close()
            continue
        _held.append((time.monotonic(), port, holder))
        ports.append(port)
    raise RuntimeError("no free loopback port found in %d-%d" % (low, high))
