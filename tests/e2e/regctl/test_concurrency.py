"""Administration processes working on the same entries at once: every change one of them
reports done is still there when all have finished, and a name is created only once."""

import subprocess
import threading

from conftest import needs_regctl, program

pytestmark = needs_regctl


def start(realm, lines):
    """regctl.local reading its requests from a pipe; returns the running process."""
    p = subprocess.Popen([program("regctl.local")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=realm.env, cwd=realm.dir)
    p.script = "".join(line + "\n" for line in lines)
    return p


def finish(procs):
    """Feeds each process its script at once and waits for all; returns (stdout, stderr) each."""
    results = [None] * len(procs)

    def run(i, p):
        results[i] = p.communicate(p.script, timeout=300)

    threads = [threading.Thread(target=run, args=(i, p)) for i, p in enumerate(procs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for p, (out, err) in zip(procs, results):
        assert p.returncode == 0, err
    return results


def test_writers_on_different_fields_and_keys_lose_nothing(frealm):
    frealm.ok("addprinc -randkey racer")
    n, keys = 300, 75
    lifes = start(frealm, ['modprinc -maxlife "%d seconds" racer' % (10000 + i) for i in range(n)])
    renews = start(frealm, ['modprinc -maxrenewlife "%d seconds" racer' % (20000 + i)
                            for i in range(n)])
    cpws = start(frealm, ["cpw -randkey racer"] * keys)
    results = finish([lifes, renews, cpws])
    for (out, err), (ack, want) in zip(results, (("modified.", n), ("modified.", n),
                                                  ("randomized.", keys))):
        assert out.count(ack) == want and err == "", err[-2000:]
    p = frealm.getprinc("racer")
    # The last value each writer set, and one new key version per key change.
    assert p["Maximum ticket life"] == "0 days 02:51:39"   # 10299 s
    assert p["Maximum renewable life"] == "0 days 05:38:19"  # 20299 s
    assert [k.split(",")[0] for k in p["keys"]] == ["vno %d" % (1 + keys)] * len(p["keys"])


def test_two_processes_creating_the_same_names_create_each_once(frealm):
    names = ["twin%03d" % i for i in range(100)]
    a = start(frealm, ["addprinc -randkey " + n for n in names])
    b = start(frealm, ["addprinc -randkey " + n for n in names])
    (out_a, err_a), (out_b, err_b) = finish([a, b])
    created = (out_a + out_b).count(" created.")
    exists = (err_a + err_b).count("Principal or policy already exists")
    assert (created, exists) == (100, 100), (out_a[-1000:], err_a[-1000:])
    listed = frealm.ok("listprincs twin*").splitlines()
    assert sorted(listed) == sorted(n + "@TEST.REALM" for n in names)
