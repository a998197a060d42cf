#!/usr/bin/env python3
"""Our KV client against memcaslap, on one memcached, back to back.

Starts one memcached (binary protocol) on a free loopback port, then for each
setting runs bench/memd_client_bench and memcaslap (GETs of 128-byte values,
16-byte keys) one right after the other, and prints two tables: operations
per second and client CPU time per operation, each with the ratio of ours to
memcaslap's. `depth` is the requests in flight per connection (memcaslap's
-d: it asks for that many keys at once, one multi-get, and waits for all
of them), `conns` the connections (memcaslap's -T and -c). memcaslap's
rate is of its GETs in its run time: the SETs that store its keys come
before it.

With --rounds N every setting runs N times, each round both clients back to
back, and the tables give the medians: of each client's figures, and of the
rounds' ratios. The load average is printed with them.

memcaslap comes from Debian's libmemcached-tools; --install installs it when
it is missing (never done by CI or scripts/install-deps.sh).
"""

import argparse
import json
import os
import re
import resource
import shutil
import signal
import statistics
import socket
import subprocess
import sys
import tempfile
import time

from optimised_build import require_optimised

SETTINGS = [(1, 1), (16, 1), (128, 1), (1, 4), (16, 4), (128, 4)]
MEMCASLAP_CONFIG = "key\n16 16 1\nvalue\n128 128 1\ncmd\n0 0\n1 1\n"  # all GETs


def die_with_parent():
    # Linux prctl(PR_SET_PDEATHSIG, SIGKILL): the server never outlives us.
    import ctypes
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_memcached(threads):
    binary = shutil.which("memcached")
    if binary is None:
        sys.exit("memcached is not installed (scripts/install-deps.sh installs it)")
    for _ in range(3):
        port = free_port()
        args = [binary, "-l", "127.0.0.1", "-p", str(port), "-U", "0", "-B", "binary",
                "-t", str(threads), "-m", "256"]
        if os.geteuid() == 0:
            args += ["-u", "root"]
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                preexec_fn=die_with_parent)
        for _ in range(200):
            if proc.poll() is not None:
                break
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                return proc, port
            except OSError:
                time.sleep(0.01)
        proc.kill()
        proc.wait()
    sys.exit("memcached did not start")


def children_cpu():
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def run_ours(bench, address, depth, conns, min_time):
    out = subprocess.run(
        [bench, "--server=" + address, "--benchmark_format=json",
         f"--benchmark_filter=BM_PipelinedGet/depth:{depth}/conns:{conns}/",
         f"--benchmark_min_time={min_time}"],
        check=True, capture_output=True, text=True).stdout
    runs = json.loads(out)["benchmarks"]
    if not runs or runs[0].get("error_occurred"):
        sys.exit(f"memd_client_bench failed: {runs[0].get('error_message') if runs else out}")
    return runs[0]["ops/s"], runs[0]["cpu_us/op"]


def keep_on_cpus(proc, cpus):
    """Holds every thread of `proc` to `cpus` until it exits: memcaslap binds
    its threads to processors 0, 1, ... itself, which would run it on other
    processors than the server and our client whenever this script is
    started on a set of its own (taskset)."""
    while proc.poll() is None:
        try:
            tids = os.listdir(f"/proc/{proc.pid}/task")
        except OSError:
            break
        for tid in tids:
            try:
                if os.sched_getaffinity(int(tid)) != cpus:
                    os.sched_setaffinity(int(tid), cpus)
            except OSError:
                pass  # the thread has just ended
        time.sleep(0.01)


def run_memcaslap(memcaslap, address, depth, conns, seconds, config):
    before = children_cpu()
    proc = subprocess.Popen(
        [memcaslap, "-s", address, "-B", "-T", str(conns), "-c", str(conns), "-d", str(depth),
         "-t", f"{seconds}s", "-F", config, "-X", "128"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    keep_on_cpus(proc, os.sched_getaffinity(0))
    out = proc.communicate()[0]
    if proc.returncode != 0:
        sys.exit(f"memcaslap failed with exit status {proc.returncode}")
    cpu = children_cpu() - before
    m = re.search(r"Run time: ([\d.]+)s Ops: (\d+) TPS: (\d+)", out)
    gets = re.search(r"^cmd_get: (\d+)$", out, re.MULTILINE)
    if not m or not gets:
        sys.exit("cannot read memcaslap's output:\n" + out)
    run_time, ops = float(m.group(1)), int(m.group(2))
    # memcaslap stores its keys before the run time starts, yet counts those
    # SETs among the run's operations (TPS is all of them over the run
    # time): the rate is of the GETs alone. Its CPU time covers the SETs
    # too, so the CPU per operation counts them.
    return int(gets.group(1)) / run_time, cpu * 1e6 / ops


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "default"))
    parser.add_argument("--seconds", type=int, default=3, help="length of each memcaslap run")
    parser.add_argument("--rounds", type=int, default=1,
                        help="runs of every setting; the tables give medians")
    parser.add_argument("--install", action="store_true",
                        help="install libmemcached-tools when memcaslap is missing")
    args = parser.parse_args()

    memcaslap = shutil.which("memcaslap")
    if memcaslap is None and args.install:
        subprocess.run(["apt-get", "install", "-y", "libmemcached-tools"], check=True)
        memcaslap = shutil.which("memcaslap")
    if memcaslap is None:
        sys.exit("memcaslap is missing: run with --install (installs libmemcached-tools)")
    require_optimised(args.build_dir)
    bench = os.path.join(args.build_dir, "bench", "memd_client_bench")
    if not os.access(bench, os.X_OK):
        sys.exit(f"{bench} is not built")

    server, port = start_memcached(4)
    address = f"127.0.0.1:{port}"
    rows = []
    load_before = os.getloadavg()
    with tempfile.NamedTemporaryFile("w", suffix=".cfg") as config:
        config.write(MEMCASLAP_CONFIG)
        config.flush()
        try:
            started = time.time()
            for depth, conns in SETTINGS:
                rounds = []
                for _ in range(max(args.rounds, 1)):
                    ours = run_ours(bench, address, depth, conns, args.seconds)
                    theirs = run_memcaslap(memcaslap, address, depth, conns, args.seconds,
                                           config.name)
                    rounds.append((ours, theirs))
                rows.append((depth, conns, rounds))
            elapsed = time.time() - started
        finally:
            server.terminate()
            server.wait()
    load_after = os.getloadavg()

    def median(values):
        return statistics.median(list(values))

    rounds_text = f"median of {args.rounds} rounds, " if args.rounds > 1 else ""
    print(f"memcached 1.6 on {address}, binary protocol, GET of 128-byte values; "
          f"{rounds_text}both clients measured back to back within {elapsed:.0f} s; "
          f"load average {load_before[0]:.1f} before, {load_after[0]:.1f} after\n")
    print("Operations per second")
    print(f"{'depth':>5} {'conns':>5} {'ours':>12} {'memcaslap':>12} {'ours/memcaslap':>15}")
    for depth, conns, rounds in rows:
        ops = median(o[0] for o, _ in rounds)
        their_ops = median(t[0] for _, t in rounds)
        ratio = median(o[0] / t[0] for o, t in rounds)
        print(f"{depth:>5} {conns:>5} {ops:>12,.0f} {their_ops:>12,.0f} {ratio:>14.2f}x")
    print("\nClient CPU time per operation (user + system, microseconds)")
    print(f"{'depth':>5} {'conns':>5} {'ours':>12} {'memcaslap':>12} {'ours/memcaslap':>15}")
    for depth, conns, rounds in rows:
        cpu = median(o[1] for o, _ in rounds)
        their_cpu = median(t[1] for _, t in rounds)
        ratio = median(o[1] / t[1] for o, t in rounds)
        print(f"{depth:>5} {conns:>5} {cpu:>12.2f} {their_cpu:>12.2f} {ratio:>14.2f}x")


if __name__ == "__main__":
    main()
