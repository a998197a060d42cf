#!/usr/bin/env python3
"""Where an engine directory's disk use goes, file kind by file kind.

For the log's segments ("wal." files) and, in every KV store, for each of its
three trees: its tables ("sstable.N.data") split into those the newest tree
state names (live), those only older states name (kept for the checkpoints
that may still be rolled back to), and those no state names (written after
the last state; the next open removes them); its state files with their
types (R: a checkpoint, S: a sync state). With --states, each older state's
own share: the tables it names that no newer state names, by level, the
bytes its going would free.

Tree states are read with flatc (Debian's flatbuffers-compiler, a build
dependency) against the tree-state schema of this checkout; encrypted states
are counted but not read.

  python3 bench/store_disk.py /tmp/larch-vs-db-bench-XXXX/larch [--states]
"""

import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TREE_STATE_SCHEMA = os.path.join(HERE, "..", "larch", "lsm", "tree_state.fbs")
TREES = ("keyIndex", "seqIndex", "localIndex")
TABLE = re.compile(r"^sstable\.(\d+)\.data$")
STATE = re.compile(r"^state\.(\d+)$")
# A checksummed file ends with a CRC32C and an 8-byte magic.
TRAILER = 12
MB = 1.0 / 1048576


def table_id(descriptor):
    """The first field (table_id, a ulong) of a table descriptor FlatBuffer."""
    root = struct.unpack_from("<I", descriptor, 0)[0]
    vtable = root - struct.unpack_from("<i", descriptor, root)[0]
    vtable_size = struct.unpack_from("<H", descriptor, vtable)[0]
    field = struct.unpack_from("<H", descriptor, vtable + 4)[0] if vtable_size > 4 else 0
    return struct.unpack_from("<Q", descriptor, root + field)[0] if field else 0


def read_state(path, scratch):
    """(type, {table id: level}) of a tree state file; None when encrypted."""
    with open(path, "rb") as f:
        payload = f.read()[:-TRAILER]
    if not payload or payload[0] != 0:
        return None
    binary = os.path.join(scratch, "state.bin")
    with open(binary, "wb") as f:
        f.write(payload[1:])
    subprocess.run(["flatc", "--json", "--strict-json", "--raw-binary", "--allow-non-utf8",
                    "--root-type", "larch.fb.TreeState", "-o", scratch, TREE_STATE_SCHEMA, "--",
                    binary], check=True, capture_output=True)
    with open(os.path.join(scratch, "state.json")) as f:
        state = json.load(f)
    tables = {}
    for level, entry in enumerate(state["levels"]):
        for t in entry["tables"]:
            tables[table_id(bytes(t["descriptor"]))] = level
    return state.get("type", 0), tables


def tree_report(directory, scratch, per_state):
    names = os.listdir(directory)
    sizes = {int(m.group(1)): os.path.getsize(os.path.join(directory, n))
             for n in names for m in [TABLE.match(n)] if m}
    generations = sorted(int(m.group(1)) for n in names for m in [STATE.match(n)] if m)
    states = {g: read_state(os.path.join(directory, "state.%d" % g), scratch) for g in generations}
    state_bytes = sum(os.path.getsize(os.path.join(directory, "state.%d" % g)) for g in generations)
    readable = [g for g in generations if states[g] is not None]
    newest = states[readable[-1]][1] if readable else {}
    older = set()
    for g in readable[:-1]:
        older |= set(states[g][1])
    live = sum(sizes.get(t, 0) for t in newest)
    pinned = sum(sizes.get(t, 0) for t in older - set(newest))
    unnamed = sum(s for t, s in sizes.items() if t not in newest and t not in older)
    other = sum(os.path.getsize(os.path.join(directory, n)) for n in names
                if not TABLE.match(n) and not STATE.match(n))
    kinds = ",".join("%d:%s" % (g, "?" if states[g] is None else "RS"[states[g][0] != 1])
                     for g in generations)
    print("  %-10s %8.1f MB in %d tables: live %.1f MB, older states only %.1f MB, no state "
          "%.1f MB; %d states (%s) %.2f MB; other files %.2f MB" %
          (os.path.basename(directory), sum(sizes.values()) * MB, len(sizes), live * MB,
           pinned * MB, unnamed * MB, len(generations), kinds, state_bytes * MB, other * MB))
    missing = sorted(t for t in newest if t not in sizes)
    if missing:
        print("    newest state names missing tables: %s" % missing)
    if not per_state or not sizes:
        return
    for i, g in enumerate(readable[:-1]):
        newer = set()
        for h in readable[i + 1:]:
            newer |= set(states[h][1])
        by_level = {}
        for t, level in states[g][1].items():
            if t not in newer:
                by_level[level] = by_level.get(level, 0) + sizes.get(t, 0)
        print("    state.%d alone holds %.1f MB (%s)" %
              (g, sum(by_level.values()) * MB,
               " ".join("L%d %.1f" % (level, s * MB) for level, s in sorted(by_level.items()))))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path", help="the engine directory (its \"Path\")")
    parser.add_argument("--states", action="store_true",
                        help="each older state's share of the tables")
    args = parser.parse_args()
    if shutil.which("flatc") is None:
        sys.exit("flatc not found (Debian's flatbuffers-compiler)")
    total = 0
    log = 0
    segments = 0
    for root, _, files in os.walk(args.path):
        for n in files:
            size = os.path.getsize(os.path.join(root, n))
            total += size
            if re.match(r"^wal\.\d+$", n):
                log += size
                segments += 1
    print("%s: %.1f MB" % (args.path, total * MB))
    print("  log        %8.1f MB in %d segments" % (log * MB, segments))
    scratch = tempfile.mkdtemp(prefix="store-disk-")
    try:
        for store in sorted(os.listdir(args.path)):
            store_dir = os.path.join(args.path, store)
            if not store.startswith("kvstore-") or not os.path.isdir(store_dir):
                continue
            for rev in sorted(os.listdir(store_dir)):
                print(" %s/%s" % (store, rev))
                for tree in TREES:
                    directory = os.path.join(store_dir, rev, tree)
                    if os.path.isdir(directory):
                        tree_report(directory, scratch, args.states)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
