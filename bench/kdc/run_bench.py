#!/usr/bin/env python3
"""KDC benchmark driver.

Makes a realm of 10,000 users (half of them requiring pre-authentication) and 100 services in a
temporary directory, measures the UDP echo server (the transport ceiling) with the load
generator, then starts ticketsrvd with 1, 2, 4 and 8 workers and runs every request kind for a
fixed count against each. It prints one table: the rate of each kind, its ratio to the echo
ceiling, the scaling over one worker, latencies and error counts, and the peak resident size
(VmHWM) of the KDC's supervisor and workers, the one-worker KDC after a million requests.

Everything runs on 127.0.0.1 and is bounded in count and time. Figures are printed, never
asserted: the exit status is 1 only when a run could not be made at all.

    python3 bench/kdc/run_bench.py --build-dir build            # the full run
    python3 bench/kdc/run_bench.py --build-dir build --tiny     # seconds; what CI runs
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

REALM = "BENCH.TEST"
KINDS = ["as", "as-ts", "tgs", "lookaside"]
KIND_TITLES = {
    "echo": "UDP echo (ceiling)",
    "as": "AS, no pre-auth",
    "as-ts": "AS, encrypted timestamp",
    "tgs": "TGS from a TGT",
    "lookaside": "lookaside hits",
}
# Targets for one worker, as fractions of the echo rate; and the scaling target per worker.
TARGETS = {"as-ts": 0.5, "tgs": 0.6, "lookaside": 0.8}
SCALING_TARGET = 0.8


def free_port(host="127.0.0.1"):
    """A port free for both UDP and TCP on host."""
    while True:
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        t.bind((host, 0))
        port = t.getsockname()[1]
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            u.bind((host, port))
            return port
        except OSError:
            continue
        finally:
            t.close()
            u.close()


def wait_for_tcp(port, proc, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("daemon exited with status %s before listening" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on 127.0.0.1:%d" % port)


def wait_for_udp_echo(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        while time.monotonic() < deadline:
            s.sendto(b"ping", ("127.0.0.1", port))
            try:
                if s.recv(16) == b"ping":
                    return
            except socket.timeout:
                pass
    raise RuntimeError("the echo server does not answer on 127.0.0.1:%d" % port)


class Bench:
    def __init__(self, args):
        self.args = args
        self.bin = os.path.join(os.path.abspath(args.build_dir), "bin")
        self.dir = tempfile.mkdtemp(prefix="bench_kdc_")
        self.port = free_port()
        self.echo_port = free_port()
        self.config = os.path.join(self.dir, "riv5.conf")
        self.profile = os.path.join(self.dir, "kdc.conf")
        self.log = os.path.join(self.dir, "kdc.log")
        self.env = dict(os.environ)
        self.env.update({"RIV5_CONFIG": self.config, "RIV5_KDC_PROFILE": self.profile,
                         "LC_ALL": "C"})
        self.failures = []

    def program(self, name):
        path = os.path.join(self.bin, name)
        if not os.access(path, os.X_OK):
            raise RuntimeError("%s is not built in %s" % (name, self.bin))
        return path

    def write_config(self):
        with open(self.config, "w") as f:
            f.write("[libdefaults]\n"
                    "    default_realm = {r}\n"
                    "    dns_lookup_kdc = false\n"
                    "    dns_lookup_realm = false\n"
                    "\n[realms]\n"
                    "    {r} = {{\n"
                    "        kdc = 127.0.0.1:{p}\n"
                    "    }}\n".format(r=REALM, p=self.port))
            if self.args.disable_last_success:
                # Without it every successful pre-authenticated AS request writes the client's
                # last-success time to the database.
                f.write("\n[dbmodules]\n"
                        "    {r} = {{\n"
                        "        disable_last_success = true\n"
                        "    }}\n".format(r=REALM))
        with open(self.profile, "w") as f:
            f.write("[kdcdefaults]\n"
                    "    kdc_ports = {p}\n"
                    "    kdc_tcp_ports = {p}\n"
                    "\n[realms]\n"
                    "    {r} = {{\n"
                    "        database_name = {d}/principal\n"
                    "        key_stash_file = {d}/stash\n"
                    "    }}\n"
                    "\n[logging]\n"
                    "    kdc = FILE:{log}\n".format(r=REALM, p=self.port, d=self.dir,
                                                    log=self.log))

    def make_realm(self):
        self.write_config()
        res = subprocess.run([self.program("bench_kdc_realm"), str(self.args.users),
                              str(self.args.services)],
                             env=self.env, cwd=self.dir, capture_output=True, text=True,
                             timeout=600)
        if res.returncode != 0:
            raise RuntimeError("bench_kdc_realm failed: %s" % res.stderr.strip())
        print(res.stdout.strip(), flush=True)

    def gen_threads(self, workers):
        """Generator threads for a KDC with this many workers: --threads for one worker, more
        for more workers so that the generator is not what bounds the scaling, but never more
        than the cores the workers leave free."""
        a = self.args
        if workers <= 1:
            return a.threads
        spare = max(a.threads, (os.cpu_count() or 1) - workers)
        return min(a.threads * workers, spare)

    def gen_slots(self, workers):
        """Requests in flight per generator thread: --slots, but no more than about twice the
        one-worker total in flight altogether, so that the KDC's socket receive buffer (shared
        by its workers) does not overflow and turn queued requests into timeouts."""
        a = self.args
        cap = max(a.threads * a.slots * 2, 1)
        return max(1, min(a.slots, cap // self.gen_threads(workers)))

    def load(self, port, kind, count, timeout=2.0, pids=(), workers=1):
        """Runs the generator; returns its figures as a dict (None when it could not run).
        With pids, also the CPU time those processes spent per successful request."""
        a = self.args
        cpu_before = sum(cpu_seconds(p) for p in pids)
        sys_before = sum(cpu_seconds(p, "sys") for p in pids)
        cmd = [self.program("bench_kdc_load"), "-p", str(port), "-k", kind, "-n", str(count),
               "-c", str(self.gen_slots(workers)), "-t", str(self.gen_threads(workers)),
               "-r", REALM,
               "-u", str(a.users),
               "-s", str(a.services), "-T", str(timeout), "-L", str(a.time_limit)]
        try:
            res = subprocess.run(cmd, env=self.env, capture_output=True, text=True,
                                 timeout=a.time_limit + 60)
        except subprocess.TimeoutExpired:
            self.failures.append("%s: the generator did not end" % kind)
            return None
        line = next((l for l in res.stdout.splitlines() if l.startswith("kind=")), None)
        if line is None:
            self.failures.append("%s: %s" % (kind, res.stderr.strip() or "no figures"))
            return None
        fig = dict(kv.split("=", 1) for kv in line.split())
        for k in ("ok", "errors", "timeouts", "reprocessed", "p50_us", "p99_us"):
            fig[k] = int(fig[k])
        fig["rate"] = float(fig["rate"])
        fig["cpu_us"] = None
        fig["sys_us"] = None
        if pids and fig["ok"]:
            fig["cpu_us"] = (sum(cpu_seconds(p) for p in pids) - cpu_before) * 1e6 / fig["ok"]
            fig["sys_us"] = ((sum(cpu_seconds(p, "sys") for p in pids) - sys_before) * 1e6 /
                             fig["ok"])
        if res.returncode != 0:
            fig["note"] = res.stderr.strip()
        if a.verbose:
            print("   ", line, flush=True)
        return fig

    def best_load(self, port, kind, count, pids=(), workers=1):
        """The fastest of --repeat generator runs (the one least disturbed by other load on
        the machine); errors and timeouts are those of all runs."""
        figs = []
        for _ in range(self.args.repeat):
            fig = self.load(port, kind, count, pids=pids, workers=workers)
            if fig is None:
                continue
            figs.append(fig)
            if fig["ok"] == 0:
                break  # nothing answers this kind (a road the KDC lacks): once is enough
        if not figs:
            return None
        best = dict(max(figs, key=lambda f: f["rate"]))
        for k in ("errors", "timeouts"):
            best[k] = sum(f[k] for f in figs)
        best["sent"] = sum(f["ok"] + f["errors"] + f["timeouts"] for f in figs)
        return best

    def start_kdc(self, workers, env=None):
        if os.path.exists(self.log):
            os.unlink(self.log)
        out = open(os.path.join(self.dir, "ticketsrvd.out"), "w")
        proc = subprocess.Popen([self.program("ticketsrvd"), "-n", "-w", str(workers)],
                                stdout=out, stderr=subprocess.STDOUT, env=env or self.env,
                                cwd=self.dir, start_new_session=True)
        out.close()
        wait_for_tcp(self.port, proc)
        # The workers are forked after the sockets are open: wait until all of them exist.
        deadline = time.monotonic() + 10
        while len(children(proc.pid)) < workers and time.monotonic() < deadline:
            time.sleep(0.05)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()

    def run(self):
        a = self.args
        self.make_realm()
        rows = {}

        echo = subprocess.Popen([self.program("bench_kdc_echo"), str(self.echo_port),
                                 str(int(a.time_limit) + 60)],
                                stdout=subprocess.DEVNULL, env=self.env, start_new_session=True)
        try:
            wait_for_udp_echo(self.echo_port)
            rows[("echo", 0)] = self.best_load(self.echo_port, "echo", a.count, pids=[echo.pid])
        finally:
            self.stop(echo)
        echo_rate = (rows[("echo", 0)] or {}).get("rate", 0.0)

        memory = {}
        for workers in a.workers:
            proc = self.start_kdc(workers)
            try:
                base = kdc_hwm(proc.pid)
                sent = 0
                for kind in a.kinds:
                    fig = self.best_load(self.port, kind, a.count, pids=kdc_pids(proc.pid),
                                         workers=workers)
                    rows[(kind, workers)] = fig
                    if fig:
                        sent += fig["sent"]
                after_kinds = kdc_hwm(proc.pid)
                mem_fig = None
                if workers == a.workers[0] and a.memory_count > sent:
                    # Distinct requests until a million have gone through this KDC: the
                    # lookaside cache fills up to its cap and must stay there.
                    mem_fig = self.load(self.port, "as", a.memory_count - sent)
                    if mem_fig:
                        sent += mem_fig["ok"] + mem_fig["errors"] + mem_fig["timeouts"]
                memory[workers] = (base, after_kinds, kdc_hwm(proc.pid), sent, mem_fig)
            finally:
                self.stop(proc)
                if os.path.exists(self.log):
                    os.unlink(self.log)

        work = self.work_per_request()
        self.print_table(rows, echo_rate, memory)
        self.print_work(work, rows)
        for kind in ["echo"] + a.kinds:
            for workers in ([0] if kind == "echo" else a.workers):
                fig = rows.get((kind, workers))
                if fig is not None and fig["ok"] == 0 and kind != "tgs":
                    self.failures.append("%s with %d workers: no request succeeded" % (kind, workers))

    def counting_env(self):
        """The environment of a server whose allocations are counted (None when the counter
        is not built), and the counter's file."""
        shim = os.path.join(os.path.abspath(self.args.build_dir), "lib",
                            "bench_kdc_alloc_count.so")
        if not os.path.exists(shim):
            return None, None
        path = os.path.join(self.dir, "allocations")
        env = dict(self.env)
        env["LD_PRELOAD"] = shim
        env["RIV5_BENCH_ALLOC_FILE"] = path
        return env, path

    def counted_load(self, port, kind, count, pids, counter):
        """One generator run against servers whose allocations are counted in the file counter
        and whose system calls perf counts (when it can): the figures per request sent."""
        before = read_counter(counter)
        perf_out = os.path.join(self.dir, "perf.out")
        perf = None
        if shutil.which("perf"):
            perf = subprocess.Popen(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter",
                                     "-o", perf_out, "-p", ",".join(str(p) for p in pids)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)  # attached before the first request
        fig = self.load(port, kind, count)
        syscalls = None
        if perf is not None:
            perf.send_signal(signal.SIGINT)
            try:
                perf.wait(timeout=20)
                syscalls = read_perf_count(perf_out)
            except subprocess.TimeoutExpired:
                perf.kill()
                perf.wait()
        after = read_counter(counter)
        if fig is None:
            return None
        sent = fig["ok"] + fig["errors"] + fig["timeouts"]
        if sent == 0:
            return None
        return {"allocs": None if before is None or after is None else (after - before) / sent,
                "syscalls": None if syscalls is None else syscalls / sent, "sent": sent}

    def work_per_request(self):
        """Allocations and system calls per request of each kind: the echo server and a
        one-worker KDC, started with the allocation counter preloaded, in runs of their own
        (counting costs time, so the table's rates come from the runs without it)."""
        a = self.args
        env, counter = self.counting_env()
        if env is None:
            return {}
        count = min(a.count, 20000)
        work = {}
        echo = subprocess.Popen([self.program("bench_kdc_echo"), str(self.echo_port),
                                 str(int(a.time_limit) + 60)],
                                stdout=subprocess.DEVNULL, env=env, start_new_session=True)
        try:
            wait_for_udp_echo(self.echo_port)
            work["echo"] = self.counted_load(self.echo_port, "echo", count, [echo.pid], counter)
        finally:
            self.stop(echo)
        proc = self.start_kdc(1, env=env)
        try:
            for kind in a.kinds:
                work[kind] = self.counted_load(self.port, kind, count, kdc_pids(proc.pid),
                                               counter)
        finally:
            self.stop(proc)
            if os.path.exists(self.log):
                os.unlink(self.log)
        return work

    def print_work(self, work, rows):
        if not work:
            return
        one = self.args.workers[0]
        print()
        print("Work per request (one worker): allocations and system calls counted in separate "
              "runs; CPU\nsplit into user and kernel time from the table's runs.")
        print("%-25s %10s %12s %12s %10s %10s" % ("kind", "requests", "allocations",
                                                   "system calls", "user us", "kernel us"))
        for kind in ["echo"] + self.args.kinds:
            w = work.get(kind)
            if w is None:
                print("%-25s %10s" % (KIND_TITLES[kind], "failed"))
                continue
            fig = rows.get((kind, 0 if kind == "echo" else one)) or {}
            cpu, sys_us = fig.get("cpu_us"), fig.get("sys_us")
            print("%-25s %10d %12s %12s %10s %10s" % (
                KIND_TITLES[kind], w["sent"],
                "-" if w["allocs"] is None else "%.1f" % w["allocs"],
                "-" if w["syscalls"] is None else "%.2f" % w["syscalls"],
                "-" if cpu is None or sys_us is None else "%.1f" % (cpu - sys_us),
                "-" if sys_us is None else "%.1f" % sys_us))

    def print_table(self, rows, echo_rate, memory):
        a = self.args
        one = a.workers[0]
        echo_cpu = (rows.get(("echo", 0)) or {}).get("cpu_us")
        print()
        print("KDC benchmark: %d principals, %d requests per kind, generator %d threads x %d in "
              "flight, 127.0.0.1, %d cores, best of %d" % (a.users + a.services + 2, a.count,
                                                           a.threads, a.slots,
                                                           os.cpu_count() or 0, a.repeat))
        if len(a.workers) > 1:
            print("generator per worker count: " + ", ".join(
                "-w %d: %d threads x %d" % (w, self.gen_threads(w), self.gen_slots(w))
                for w in a.workers))
        if a.disable_last_success:
            print("database: disable_last_success = true")
        print()
        hdr = "%-25s %7s %10s %7s %8s %8s %8s %7s %8s %9s %7s" % (
            "kind", "workers", "req/s", "x echo", "scaling", "p50 us", "p99 us", "errors",
            "timeouts", "cpu us/rq", "x echo")
        print(hdr)
        print("-" * len(hdr))
        for kind in ["echo"] + a.kinds:
            for workers in ([0] if kind == "echo" else a.workers):
                fig = rows.get((kind, workers))
                title = KIND_TITLES[kind]
                wtext = "-" if workers == 0 else str(workers)
                if fig is None:
                    print("%-25s %7s %10s" % (title, wtext, "failed"))
                    continue
                if fig["ok"] == 0:
                    why = "no answer" if fig["timeouts"] else "no success"
                    if kind == "tgs":
                        why += " (no TGS road)"
                    print("%-25s %7s %10s %7s %8s %8s %8s %7d %8d" % (
                        title, wtext, why, "-", "-", "-", "-", fig["errors"], fig["timeouts"]))
                    continue
                ratio = fig["rate"] / echo_rate if echo_rate > 0 and workers else None
                base = rows.get((kind, one))
                scaling = (fig["rate"] / base["rate"]
                           if workers and base and base["ok"] and base["rate"] > 0 else None)
                cpu = fig.get("cpu_us")
                cpu_ratio = (echo_cpu / cpu if cpu and echo_cpu and workers else None)
                print("%-25s %7s %10.0f %7s %8s %8d %8d %7d %8d %9s %7s" % (
                    title, wtext, fig["rate"], "-" if ratio is None else "%.2f" % ratio,
                    "-" if scaling is None else "%.2f" % scaling, fig["p50_us"], fig["p99_us"],
                    fig["errors"], fig["timeouts"], "-" if cpu is None else "%.1f" % cpu,
                    "-" if cpu_ratio is None else "%.2f" % cpu_ratio))
                if fig["errors"] and fig.get("errs", "-") != "-":
                    print("%-25s %7s   errors: %s" % ("", "", fig["errs"]))
        print("x echo: the rate over the echo rate; cpu us/rq: CPU time of the server (KDC "
              "supervisor and workers) per\nsuccessful request, and its x echo: the echo server's "
              "CPU per request over it (less sensitive to a loaded machine).")
        print()
        print("KDC peak resident size (VmHWM, kB): supervisor / each worker")
        for workers, (base, after, final, sent, mem_fig) in memory.items():
            print("  -w %d: after start-up %s; after the kinds %s; after %d requests %s" % (
                workers, fmt_hwm(base), fmt_hwm(after), sent, fmt_hwm(final)))
            if mem_fig and mem_fig["ok"]:
                print("        (memory run: %d AS requests at %.0f req/s, %d errors, %d timeouts)"
                      % (mem_fig["ok"], mem_fig["rate"], mem_fig["errors"], mem_fig["timeouts"]))
        print()
        print("Targets (one worker, x echo): " + ", ".join(
            "%s >= %.1f: %s" % (k, t, verdict(rows.get((k, one)), echo_rate, t))
            for k, t in TARGETS.items() if k in a.kinds))
        scale_notes = []
        for kind in a.kinds:
            base = rows.get((kind, one))
            for workers in a.workers[1:]:
                fig = rows.get((kind, workers))
                if not (fig and base and fig["ok"] and base["ok"] and base["rate"] > 0):
                    continue
                want = SCALING_TARGET * workers / one
                got = fig["rate"] / base["rate"]
                if got < want:
                    scale_notes.append("%s -w %d %.2f < %.2f" % (kind, workers, got, want))
        print("Scaling (>= 0.8 x N over one worker): " +
              ("met" if not scale_notes else "missed: " + "; ".join(scale_notes)))


def verdict(fig, echo_rate, target):
    if not fig or not fig["ok"] or echo_rate <= 0:
        return "not measured"
    r = fig["rate"] / echo_rate
    return "%.2f %s" % (r, "met" if r >= target else "missed")


def read_counter(path):
    try:
        with open(path, "rb") as f:
            return int.from_bytes(f.read(8), "little")
    except OSError:
        return None


def read_perf_count(path):
    """The count of perf stat's CSV output, None when it has none."""
    try:
        with open(path) as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) > 2 and fields[2] == "raw_syscalls:sys_enter":
                    return int(fields[0]) if fields[0].isdigit() else None
    except OSError:
        pass
    return None


def children(pid):
    """Process ids of the direct children of pid."""
    out = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                out += [int(x) for x in f.read().split()]
    except OSError:
        pass
    return out


def kdc_pids(pid):
    return [pid] + children(pid)


def cpu_seconds(pid, which="all"):
    """User and system time of a process so far (or only its system time)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = int(fields[12]) if which == "sys" else int(fields[11]) + int(fields[12])
        return ticks / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def vm_hwm(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def kdc_hwm(pid):
    return (vm_hwm(pid), [vm_hwm(c) for c in children(pid)])


def fmt_hwm(h):
    sup, workers = h
    return "%s / %s" % (sup, ", ".join(str(w) for w in workers) or "-")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build-dir", default="build")
    p.add_argument("--count", type=int, default=100000, help="requests per kind and run")
    p.add_argument("--memory-count", type=int, default=1000000,
                   help="requests through the first KDC before its memory is read")
    p.add_argument("--workers", default="1,2,4,8")
    p.add_argument("--kinds", default=",".join(KINDS))
    p.add_argument("--users", type=int, default=10000)
    p.add_argument("--services", type=int, default=100)
    p.add_argument("--repeat", type=int, default=1,
                   help="runs of each kind; the table shows the fastest")
    p.add_argument("--threads", type=int, default=4, help="generator threads")
    p.add_argument("--slots", type=int, default=16, help="requests in flight per thread")
    p.add_argument("--time-limit", type=float, default=900.0, help="seconds per generator run")
    p.add_argument("--disable-last-success", action="store_true",
                   help="configure the database not to record each AS request's last success")
    p.add_argument("--tiny", action="store_true", help="a run of seconds, for CI")
    p.add_argument("--keep", action="store_true", help="keep the temporary directory")
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args()
    if args.tiny:
        args.count, args.memory_count, args.users, args.services = 300, 1000, 200, 4
        args.workers, args.threads, args.slots, args.time_limit = "1,2", 2, 4, 30.0
    args.workers = [int(w) for w in args.workers.split(",")]
    args.kinds = [k for k in args.kinds.split(",") if k]
    b = Bench(args)
    try:
        b.run()
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        b.failures.append(str(e))
    finally:
        if not args.keep:
            shutil.rmtree(b.dir, ignore_errors=True)
        else:
            print("kept", b.dir)
    for f in b.failures:
        print("bench_kdc: " + f, file=sys.stderr)
    return 1 if b.failures else 0


if __name__ == "__main__":
    sys.exit(main())
