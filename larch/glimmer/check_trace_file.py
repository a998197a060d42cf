"""Checks a trace file written by trace_child: valid JSON, thread-name
metadata events first with their key order, then the events with theirs."""
import json
import sys

META_KEYS = ["name", "ph", "pid", "tid", "args"]
EVENT_KEYS = ["name", "cat", "ph", "dur", "ts", "pid", "tid", "args"]


def main(path, threads, events_per_thread):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f, object_pairs_hook=lambda pairs: pairs)
    assert [k for k, _ in doc] == ["traceEvents"], doc[:1]
    items = [dict(pairs) for pairs in doc[0][1]]
    orders = [[k for k, _ in pairs] for pairs in doc[0][1]]
    meta = [i for i, item in enumerate(items) if item["ph"] == "M"]
    assert meta == list(range(threads)), meta
    names = {}
    for i in meta:
        assert orders[i] == META_KEYS, orders[i]
        names[items[i]["tid"]] = dict(items[i]["args"])["name"]
    assert sorted(names.values()) == ["worker-%d" % t for t in range(threads)], names
    per_thread = {}
    for i in range(threads, len(items)):
        assert orders[i] == EVENT_KEYS, orders[i]
        item = items[i]
        assert item["ph"] == "X" and item["dur"] == 1.5, item
        assert item["tid"] in names, item
        args = dict(item["args"])
        assert args["label"] == 'say "hi"', args
        per_thread.setdefault(item["tid"], []).append(args["seq"])
    for tid, seqs in per_thread.items():
        assert seqs == list(range(events_per_thread)), (tid, seqs[:5])
    assert len(per_thread) == threads, per_thread.keys()
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
