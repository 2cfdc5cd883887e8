"""Realms for the main road: made by storetool and regctl.local, served by ticketsrvd, used by
the credential tools. Every client runs over UDP or over TCP: the KDC listens for UDP on one port
and for TCP on another, each client configuration names one of them, and a sentinel socket on
the other protocol of that port proves that nothing went the other way."""

import pytest

from roadlib import Client, RoadRealm, cross_realms, sentinel_for, setup_principals


@pytest.fixture(scope="module")
def road(tmp_path_factory):
    """One realm, its KDC with two worker processes."""
    r = RoadRealm(tmp_path_factory.mktemp("mainroad") / "realm", "ROAD.TEST")
    r.create()
    setup_principals(r, "svc.road.test")
    r.start_kdc("-w", "2")
    yield r
    r.stop()


@pytest.fixture(scope="module")
def two_realms(tmp_path_factory):
    """ALPHA.TEST and BETA.TEST, each with its own KDC (BETA's with two workers), trusting each
    other."""
    a, b = cross_realms(tmp_path_factory.mktemp("cross"), cls=RoadRealm)
    setup_principals(a, "svc.alpha.test")
    setup_principals(b, "svc.beta.test")
    a.start_kdc()
    b.start_kdc("-w", "2")
    yield a, b
    a.stop()
    b.stop()


@pytest.fixture(params=["udp", "tcp"])
def transport(request):
    return request.param

@pytest.fixture
def client(road, transport, tmp_path):
    s = sentinel_for(road, transport)
    c = Client(road, transport, str(tmp_path / "cache"))
    yield c
    s.close()
    assert s.hits == 0, "a %s client used the other protocol" % transport
