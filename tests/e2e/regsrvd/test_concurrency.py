"""Twenty administration clients at once, for about a minute, while ticketsrvd serves tickets
from the same database: no write is lost. Every principal a client was told it created exists
afterwards with the ticket life and attribute that client last set. A correctness test, not a
benchmark: each client pauses between requests, which bounds the load on the loopback."""

import re
import threading
import time

from conftest import needs_regsrvd

pytestmark = needs_regsrvd

CLIENTS = 20
DURATION = 60.0
PAUSE = 0.5


def regctl(realm, query):
    res = realm.run("regctl", "-p", "admin/admin", "-w", "Admin-pw-1", "-q", query,
                    check=False, timeout=120)
    return res.returncode == 0 and "while" not in res.stderr, res


def client(realm, index, deadline, created, problems):
    try:
        requests(realm, index, deadline, created, problems)
    except Exception as e:  # a thread's failure must fail the test
        problems.append("client %d: %r" % (index, e))


def requests(realm, index, deadline, created, problems):
    n = 0
    mine = {}
    while time.time() < deadline:
        n += 1
        name = "c%02d_%03d" % (index, n)
        life = 10 + (index * 7 + n) % 500
        ok, res = regctl(realm, 'addprinc -pw Conc-pw-%d -maxlife "%d minutes" +requires_preauth %s'
                         % (n, life, name))
        if ok and 'Principal "%s@TEST.REALM" created.' % name in res.stdout:
            mine[name] = life
        elif ok:
            problems.append("no creation report for %s: %s" % (name, res.stdout))
        step = n % 4
        if step == 1 and mine:
            # Change an earlier principal's life; the last value the server confirmed counts.
            target = sorted(mine)[n % len(mine)]
            new_life = life + 1000
            ok, res = regctl(realm, 'modprinc -maxlife "%d minutes" %s' % (new_life, target))
            if ok:
                mine[target] = new_life
        elif step == 2:
            regctl(realm, "getprinc %s" % name)
        elif step == 3:
            regctl(realm, "listprincs c%02d_*" % index)
        elif name in mine:
            # A ticket from the KDC for what was just created.
            res = realm.run("tktobtain", "-c", "MEMORY:conc", name, input="Conc-pw-%d\n" % n,
                            check=False)
            if res.returncode != 0:
                problems.append("tktobtain %s: %s" % (name, res.stderr))
        time.sleep(PAUSE)
    created.update(mine)


def kdc_client(realm, deadline, problems):
    served = 0
    try:
        while time.time() < deadline:
            res = realm.run("tktobtain", "-c", "MEMORY:kdc", "carol", input="Carol-pw-1\n",
                            check=False)
            if res.returncode != 0:
                problems.append("tktobtain carol: %s" % res.stderr)
            served += 1
            time.sleep(PAUSE)
    except Exception as e:  # a thread's failure must fail the test
        problems.append("KDC client: %r" % e)
    if served == 0:
        problems.append("the KDC client made no request")


def life_text(minutes):
    return "Maximum ticket life: %d days %02d:%02d:00" % (minutes // 1440, minutes % 1440 // 60,
                                                          minutes % 60)


def test_twenty_clients_lose_no_write(arealm):
    deadline = time.time() + DURATION
    created, problems = {}, []
    results = [dict() for _ in range(CLIENTS)]
    threads = [threading.Thread(target=client, args=(arealm, i, deadline, results[i], problems))
               for i in range(CLIENTS)]
    threads.append(threading.Thread(target=kdc_client, args=(arealm, deadline, problems)))
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=DURATION + 300)
        assert not t.is_alive()
    for r in results:
        created.update(r)
    assert not problems, problems[:5]
    assert all(results), "a client created nothing: %s" % [len(r) for r in results]

    # Every created principal, read back from the database by regctl.local in one run.
    queries = "".join("getprinc %s\n" % name for name in sorted(created))
    res = arealm.run("regctl.local", input=queries, check=False, timeout=600)
    blocks = re.split(r"(?m)^Principal: ", res.stdout)
    seen = {}
    for block in blocks[1:]:
        name = block.split("@", 1)[0]
        seen[name] = block
    missing = sorted(set(created) - set(seen))
    assert not missing, missing[:10]
    for name, life in created.items():
        assert life_text(life) in seen[name], (name, life, seen[name])
        assert "REQUIRES_PRE_AUTH" in seen[name], seen[name]
