#!/usr/bin/env python3
"""The engine's larch_bench against db_bench, workload by workload.

For each of two modes (batches of 100 with a sync per batch; batches of 1
without sync) and each workload (fillseq, a readseq of what it wrote,
fillrandom, overwrite, updaterandom, readrandom, readseq, seekrandom, and
seekrandom10: each seek followed by 10 nexts, db_bench's --seek_nexts=10)
runs bench/larch_bench and then db_bench with the same
settings (keys of 16 bytes, values of 1024 bytes, no compression, one
thread, the block-cache size the engine gave itself), one right after the
other, and prints both tables with the ratio of ours to db_bench's, the
machine's fsync rate measured with fio --fsync=1, and fio's rate for the
log's own pattern (100 KiB writes each followed by fdatasync, one job),
beside which the synced fills and overwrites are shown.

Each placement of the engine's values is compared with its like. The
engine's default keeps values in the seq index, apart from the key index:
its yardstick is db_bench with blob files (--enable_blob_files, every value
in a blob file, with blob garbage collection, as the engine merges stale
values out of its seq index); plain db_bench is shown beside it too.
--value-in-key-index also runs the engine with its values in the key index
(larch_bench --value_in_key_index=1), against plain db_bench, which keeps
values with their keys.

updaterandom reads each random key before it writes it (db_bench's
updaterandom; the engine's upserts also look up the version they replace).
db_bench's updaterandom writes one key per batch whatever --batch_size says,
so both programs run it with batches of 1; with sync each write is synced
alone, and only --num/100 of them are run.

Space amplification (SA) is disk use after the workload over the
documents' bytes (keys and values of --num documents).

Both programs write their files through the page cache and read them
through it: db_bench is told so explicitly (its defaults), and the engine,
which writes tables and log with direct I/O by default, gets
--direct_io_write=0. With direct writes every table a flush or compaction
writes is read back from the device, while db_bench reads it from memory.

Before each workload that uses an existing store (overwrite and the reads)
both programs' store files are read once from end to end, so that each
starts with its data in the page cache: on a shared machine whatever ran
in between (the other program's write, above all) has evicted part of it,
and the program that wrote last would otherwise read from memory while the
other reads from disk.

Write amplification is bytes written to files (log included) over the bytes
the workload brought in: GetStats' NWriteBytes over BytesIncoming for the
engine; the log, flush and compaction bytes over rocksdb.bytes.written for
db_bench. Without sync the engine runs without its log (every commit to its
log syncs) and its write workloads end with a flush of the write cache,
timed with them; db_bench then runs without its log too (--disable_wal=1),
so that neither program writes one.

--direct-io compares like for like with the engine's defaults: the engine
writes tables and log with direct I/O and does not cache data blocks, db_bench
gets --use_direct_io_for_flush_and_compaction=1, and neither store is warmed
before a workload. Beside it fio measures the device's 4 KiB random reads
with direct I/O at queue depths 1 and 32, the limit of a scan that fetches
its values one block at a time or 32 at once.

The engine keeps the tables of its last MaxCheckpoints checkpoints (5 unless
--max-checkpoints says otherwise) beside its newest state, and its log's
segments until the heartbeat trims them, so its disk use after a write
workload counts both; db_bench keeps no checkpoints. --store-disk prints,
after each write workload, how the engine's disk use splits by file kind and
by the states that name its tables (bench/store_disk.py).

db_bench comes from Debian's rocksdb-tools and fio from fio; --install
installs them when missing (never done by CI or scripts/install-deps.sh).
db_bench is run as a black box.

  python3 bench/compare_db_bench.py --build build/default --num 1000000
"""

import argparse
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile

from optimised_build import require_optimised

WORKLOADS = ["fillseq", "readseq", "fillrandom", "overwrite", "updaterandom", "readrandom",
             "readseq", "seekrandom", "seekrandom10"]
WRITES = ("fillseq", "fillrandom", "overwrite", "updaterandom")
# Workload name -> (benchmark, seek nexts).
SEEKS = {"seekrandom10": ("seekrandom", 10)}
FILLS = ("fillseq", "fillrandom")
# Runs only when named in --workloads: a full compaction on both sides.
OPTIONAL = ["compact"]
MODES = [("sync, batches of 100", 100, 1), ("no sync, batches of 1", 1, 0)]
TARGETS = {"fillrandom": 2.0, "overwrite": 2.0, "readrandom": 1.2, "readseq": 1.0,
           "seekrandom": 1.0, "seekrandom10": 1.0}

LARCH_LINE = re.compile(
    r"^(\w+)\s*:\s*([\d.]+) micros/op\s+([\d.]+) ops/sec\s+([\d.]+) MB/s\s+wamp ([\d.]+)"
    r"\s+disk ([\d.]+) MB\s+cache (\d+)")
DB_BENCH_LINE = re.compile(r"^(\w+)\s*:\s*([\d.]+) micros/op ([\d.]+) ops/sec(?:.*?([\d.]+) MB/s)?")
TICKER = re.compile(r"^(rocksdb\.[\w.]+) COUNT : (\d+)")


def install():
    missing = [p for p, tool in (("rocksdb-tools", "db_bench"), ("fio", "fio"))
               if shutil.which(tool) is None]
    if missing:
        subprocess.run(["apt-get", "install", "-y"] + missing, check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def fsync_rate(directory):
    if shutil.which("fio") is None:
        return None
    out = subprocess.run(
        ["fio", "--name=fsync", "--directory=" + directory, "--rw=write", "--bs=4k",
         "--size=8m", "--fsync=1", "--runtime=10", "--time_based=0",
         "--output-format=json"], check=True, capture_output=True, text=True).stdout
    job = json.loads(out)["jobs"][0]
    for name in os.listdir(directory):
        if name.startswith("fsync"):
            os.remove(os.path.join(directory, name))
    return job["sync"]["lat_ns"]["N"] / (job["elapsed"] or 1) if "sync" in job else None


def random_read_rate(directory, depth):
    """fio's 4 KiB random reads with direct I/O at `depth`, reads per second."""
    if shutil.which("fio") is None:
        return None
    out = subprocess.run(
        ["fio", "--name=randread", "--directory=" + directory, "--rw=randread", "--bs=4k",
         "--size=256m", "--direct=1", "--ioengine=libaio", "--iodepth=%d" % depth,
         "--runtime=10", "--time_based=1", "--output-format=json"],
        check=True, capture_output=True, text=True).stdout
    for name in os.listdir(directory):
        if name.startswith("randread"):
            os.remove(os.path.join(directory, name))
    return json.loads(out)["jobs"][0]["read"]["iops"]


def log_sync_limit(directory, append):
    """fio's rate for the log's own pattern: 100 KiB sequential writes, each
    followed by fdatasync, one job. With `append` the file grows with every
    write (as an unallocated log segment does); otherwise fio lays the file
    out first and overwrites it, which is the device's limit. Returns
    syncs per second, or None without fio."""
    if shutil.which("fio") is None:
        return None
    cmd = ["fio", "--name=logsync", "--directory=" + directory, "--rw=write", "--bs=100k",
           "--size=64m", "--fdatasync=1", "--numjobs=1", "--ioengine=sync", "--runtime=10",
           "--output-format=json"]
    if append:
        cmd.append("--file_append=1")
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    job = json.loads(out)["jobs"][0]
    for name in os.listdir(directory):
        if name.startswith("logsync"):
            os.remove(os.path.join(directory, name))
    return job["write"]["iops"] or None


def disk_mb(path):
    total = 0
    for root, _, files in os.walk(path):
        for f in files:
            try:
                total += os.path.getsize(os.path.join(root, f))
            except OSError:
                pass
    return total / 1048576.0


def run_timed(cmd):
    """Runs cmd; returns its stdout and the CPU seconds (user + system) it used."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return out, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def store_disk(path):
    """bench/store_disk.py's report on the engine directory at path."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "store_disk.py")
    return subprocess.run([sys.executable, script, "--states", path],
                          check=True, capture_output=True, text=True).stdout


def warm(path):
    """Reads every file below path once, leaving it in the page cache."""
    for root, _, files in os.walk(path):
        for f in files:
            try:
                with open(os.path.join(root, f), "rb", buffering=0) as fh:
                    while fh.read(1 << 20):
                        pass
            except OSError:
                pass


def batch_and_count(args, workload, batch, sync):
    """The batch size and the operations (--reads; the fills write --num):
    db_bench's updaterandom writes one key per batch, and synced one by one
    only a hundredth of --num of them fit in the run."""
    if workload != "updaterandom":
        return batch, args.num
    return 1, max(1, args.num // 100) if sync else args.num


def run_larch(args, path, workload, batch, sync, in_key_index):
    bench, nexts = SEEKS.get(workload, (workload, 0))
    batch, count = batch_and_count(args, workload, batch, sync)
    cmd = [os.path.join(args.build, "bench", "larch_bench"), "--db=" + path, "--reads=%d" % count,
           "--num=%d" % args.num, "--key_size=16", "--value_size=1024",
           "--batch_size=%d" % batch, "--sync=%d" % sync,
           "--direct_io_write=%d" % (1 if args.direct_io else 0),
           "--value_in_key_index=%d" % (1 if in_key_index else 0),
           "--seek_nexts=%d" % nexts, "--benchmarks=" + bench]
    if args.direct_io:
        cmd.append("--cache_data_blocks=0")
    if args.level0_tables:
        cmd.append("--level0_tables=%d" % args.level0_tables)
    if args.max_checkpoints is not None:
        cmd.append("--max_checkpoints=%d" % args.max_checkpoints)
    out, cpu = run_timed(cmd)
    for line in out.splitlines():
        m = LARCH_LINE.match(line)
        if m:
            ops = float(m.group(3))
            return {"ops": ops, "mbs": float(m.group(4)),
                    "wamp": float(m.group(5)), "disk": float(m.group(6)),
                    "cache": int(m.group(7)), "cpu": cpu * 1e6 / count}
    raise RuntimeError("no result from larch_bench:\n" + out)


def run_db_bench(args, path, workload, batch, sync, cache, blob):
    fill = workload in FILLS
    bench, nexts = SEEKS.get(workload, (workload, 0))
    batch, count = batch_and_count(args, workload, batch, sync)
    cmd = ["db_bench", "--db=" + path, "--num=%d" % args.num, "--reads=%d" % count,
           "--key_size=16", "--value_size=1024", "--compression_type=none", "--threads=1",
           "--cache_size=%d" % cache, "--batch_size=%d" % batch, "--sync=%d" % sync,
           "--benchmarks=" + bench, "--use_existing_db=%d" % (0 if fill else 1),
           "--seek_nexts=%d" % nexts,
           "--use_direct_io_for_flush_and_compaction=%d" % (1 if args.direct_io else 0),
           "--use_direct_reads=0",
           "--statistics=1", "--disable_wal=%d" % (0 if sync else 1)]
    if blob:
        cmd += ["--enable_blob_files=1", "--enable_blob_garbage_collection=1"]
    out, cpu = run_timed(cmd)
    result = None
    tickers = {}
    for line in out.splitlines():
        m = DB_BENCH_LINE.match(line)
        if m and m.group(1) == bench:
            result = {"ops": float(m.group(3)), "mbs": float(m.group(4) or 0)}
        t = TICKER.match(line.strip())
        if t:
            tickers[t.group(1)] = int(t.group(2))
    if result is None:
        raise RuntimeError("no result from db_bench:\n" + out)
    incoming = tickers.get("rocksdb.bytes.written", 0)
    # With blob files the flush and compaction bytes include the blob files'.
    written = sum(tickers.get(k, 0) for k in
                  ("rocksdb.wal.bytes", "rocksdb.flush.write.bytes", "rocksdb.compact.write.bytes"))
    result["wamp"] = written / incoming if incoming else 0.0
    result["disk"] = disk_mb(path)
    result["cpu"] = cpu * 1e6 / count
    return result


def print_table(args, title, rows, ours_name, theirs_name, fio_ops, targets):
    """Prints one placement's rows against its yardstick; with `targets`
    also the ratio to plain db_bench, checked against TARGETS. Returns the
    targets missed."""
    misses = []
    print("%-14s %12s %12s %7s%s  %8s %8s  %9s %9s  %9s %9s  %6s %6s  %9s %9s%s" %
          ("workload", "larch op/s", "db_bench", "ratio", " vs plain" if targets else "",
           "larch MB/s", "db_bench", "larch WA", "db_bench", "larch MB", "db_bench", "l SA",
           "db SA", "larch CPU", "db_bench", "  of fio: larch db_bench" if fio_ops else ""))
    # Space amplification: disk use over the documents' bytes.
    data_mb = args.num * (16 + 1024) / 1048576.0
    for workload, results in rows:
        ours, theirs = results[ours_name], results[theirs_name]
        ratio = ours["ops"] / theirs["ops"] if theirs["ops"] else 0
        mark = ""
        plain = ""
        if targets:
            plain_ratio = ours["ops"] / results["plain"]["ops"] if results["plain"]["ops"] else 0
            plain = " %7.2fx" % plain_ratio
            target = TARGETS.get(workload.split("/")[0])
            if target is not None:
                mark = " ok" if plain_ratio >= target else " below %.1fx" % target
                if plain_ratio < target:
                    misses.append("%s %s %.2fx" % (title, workload, plain_ratio))
        of_fio = ""
        if fio_ops and workload in ("fillseq", "fillrandom", "overwrite"):
            of_fio = "  %5.2fx %5.2fx" % (ours["ops"] / fio_ops, theirs["ops"] / fio_ops)
        print("%-14s %12.0f %12.0f %6.2fx%s  %8.1f %8.1f  %9.2f %9.2f  %9.1f %9.1f  "
              "%6.2f %6.2f  %9.1f %9.1f%s%s" %
              (workload, ours["ops"], theirs["ops"], ratio, plain, ours["mbs"], theirs["mbs"],
               ours["wamp"], theirs["wamp"], ours["disk"], theirs["disk"],
               ours["disk"] / data_mb, theirs["disk"] / data_mb, ours["cpu"],
               theirs["cpu"], of_fio, mark))
    return misses


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--num", type=int, default=1000000)
    parser.add_argument("--dir", default=os.environ.get("BENCH_DIR", tempfile.gettempdir()))
    parser.add_argument("--workloads", default=",".join(WORKLOADS),
                        help="comma-separated subset, in the order given (overwrite and the "
                        "reads need a fill before them)")
    parser.add_argument("--direct-io", action="store_true",
                        help="the engine's defaults (direct-I/O table writes, data blocks not "
                        "cached) against db_bench's direct-I/O flushes and compactions, no "
                        "warming, with fio's direct random-read rates beside them")
    parser.add_argument("--level0-tables", type=int, default=0,
                        help="the engine's LSMMaxNumLevel0Tables (level-0 tables before a "
                        "compaction by count; default: the engine's own, 16); db_bench keeps "
                        "its level0_file_num_compaction_trigger of 4")
    parser.add_argument("--max-checkpoints", type=int, default=None,
                        help="the engine's MaxCheckpoints, the checkpoints each tree keeps "
                        "besides its newest state, whose tables stay on disk with them "
                        "(default: the engine's own, 5); db_bench keeps none")
    parser.add_argument("--value-in-key-index", action="store_true",
                        help="also run the engine with its values in the key index, against "
                        "plain db_bench (the default placement, in the seq index, is compared "
                        "with db_bench --enable_blob_files)")
    parser.add_argument("--store-disk", action="store_true",
                        help="after each write workload, the engine directory's disk use by "
                        "file kind and by the states that name its tables (bench/store_disk.py)")
    parser.add_argument("--install", action="store_true",
                        help="apt-get install rocksdb-tools and fio when missing")
    args = parser.parse_args()
    unknown = [w for w in args.workloads.split(",") if w not in WORKLOADS + OPTIONAL]
    if unknown:
        sys.exit("unknown workloads: " + ", ".join(unknown))
    require_optimised(args.build)
    if args.install:
        install()
    if shutil.which("db_bench") is None:
        sys.exit("db_bench not found; run with --install (installs Debian's rocksdb-tools)")
    workdir = tempfile.mkdtemp(prefix="larch-vs-db-bench-", dir=args.dir)
    try:
        rate = fsync_rate(workdir)
        print("fsync rate (fio --fsync=1, 4 KiB writes): %s" %
              ("%.0f/s" % rate if rate else "fio not installed"))
        if args.direct_io:
            for depth in (1, 32):
                iops = random_read_rate(workdir, depth)
                print("random reads (fio, 4 KiB, direct I/O, depth %d): %s" %
                      (depth, "%.0f/s" % iops if iops else "fio not installed"))
            print("direct I/O: engine defaults, db_bench "
                  "--use_direct_io_for_flush_and_compaction=1, no warming")
        limit = log_sync_limit(workdir, False)
        grown = log_sync_limit(workdir, True)
        if limit:
            print("log pattern (fio, 100 KiB writes each followed by fdatasync, one job): "
                  "%.0f syncs/s over a laid-out file, %.0f/s appending" % (limit, grown or 0))
        print("%d keys of 16 bytes, values of 1024 bytes, no compression, one thread" % args.num)
        if args.level0_tables:
            print("engine: LSMMaxNumLevel0Tables %d" % args.level0_tables)
        if args.max_checkpoints is not None:
            print("engine: MaxCheckpoints %d" % args.max_checkpoints)
        print("CPU: microseconds of process CPU (all threads, open to close) per operation\n")
        misses = []
        # Engine runs: (name, directory, values in the key index).
        engines = [("seq", "larch", False)]
        if args.value_in_key_index:
            engines.append(("key", "larch-key", True))
        # Each engine run's like: (name, directory, blob files).
        yardsticks = {"seq": ("blob", "rocks-blob", True),
                      "key": ("plain", "rocks", False)}
        for title, batch, sync in MODES:
            rows = []
            reports = []
            caches = {}
            fill = None
            for workload in args.workloads.split(","):
                warming = workload not in FILLS and not args.direct_io
                results = {}
                for name, directory, in_key_index in engines:
                    path = os.path.join(workdir, directory)
                    if warming:
                        warm(path)
                    results[name] = run_larch(args, path, workload, batch, sync, in_key_index)
                    if args.store_disk and workload in WRITES:
                        reports.append("%s, after %s: %s" % (directory, workload, store_disk(path)))
                    # The engine sizes its cache as the data grows: db_bench
                    # gets the size its like had at the end of the same workload.
                    caches[name] = max(caches.get(name, 8 << 20), results[name]["cache"])
                    plan = [yardsticks[name]]
                    if not args.value_in_key_index:
                        plan.append(yardsticks["key"])  # plain db_bench, beside
                    for yname, ydir, blob in plan:
                        ypath = os.path.join(workdir, ydir)
                        if warming:
                            warm(ypath)
                        results[yname] = run_db_bench(args, ypath, workload, batch, sync,
                                                      caches[name], blob)
                if workload in FILLS:
                    fill = workload
                label = workload
                # A scan right after a fill names the order it was written in.
                if workload == "readseq" and rows and rows[-1][0] in FILLS:
                    label = "readseq/" + fill[4:]
                rows.append((label, results))
            print("%s (block cache up to %.1f MiB)" % (title, max(caches.values()) / 1048576.0))
            # A synced batch is one log write and one sync: fio's rate for
            # that pattern bounds the batches per second.
            fio_ops = limit * batch if sync and limit else None
            if fio_ops:
                print("fio limit for this pattern: %.0f op/s (%d documents per synced batch)" %
                      (fio_ops, batch))
            if sync:
                print("updaterandom: batches of 1, each synced, %d writes" % max(1, args.num // 100))
            print("values in the seq index (the engine's default) against db_bench "
                  "--enable_blob_files; vs plain: the same against plain db_bench")
            misses += print_table(args, title, rows, "seq", "blob", fio_ops, True)
            if args.value_in_key_index:
                print("values in the key index against plain db_bench")
                print_table(args, title, rows, "key", "plain", fio_ops, False)
            for report in reports:
                print(report, end="")
            print()
        print("targets missed: " + (", ".join(misses) if misses else "none"))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
