#!/usr/bin/env python3
"""Checks the report-statement evaluator against hand-computed answers."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import awrstatements as awr  # noqa: E402
# The report tool's own golden statements: keyspace b.s.c, the period
# 2024-03-01T09:00:00Z to 11:00:00Z, rankings with LIMIT 3.
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tallyrun", "backup",
                      "internal", "tally_runner", "queries", "testdata", "statements")
FILES = {
    "summary": "summary.sql", "elapsed": "elapsed_time.sql", "cpu": "cpu_time.sql",
    "primary": "primary_scan_time.sql", "sequential": "sequential_scan_time.sql",
    "memory": "mem_usage.sql", "fetch": "kv_fetch_time.sql", "executions": "executions.sql",
    "sorted": "docs_sorted.sql",
}


def fill(kind, limit=3):
    with open(os.path.join(GOLDEN, FILES[kind])) as f:
        text = f.read()
    return text.replace(" LIMIT 3", " LIMIT %d" % limit) if kind != "summary" else text


def sts(**kw):
    v = [0] * 50
    for k, x in kw.items():
        v[int(k[1:])] = x
    return v


DOCS = {
    "keyspace": "b.s.c",
    "docs": [
        {"id": "awrs::2024-03-01T09:10:00Z", "from": 1709284200000, "to": 1709284800000, "cnt": 2,
         "sqlID": "a1", "txt": "SELECT 1", "sts": sts(p0=400, p1=100, p2=300, p3=200, p6=4000000, p15=1, p21=40)},
        {"id": "awrs::2024-03-01T09:20:00Z", "from": 1709284800000, "to": 1709285400000, "cnt": 2,
         "sqlID": "a1", "txt": "SELECT 1", "sts": sts(p0=600, p1=50, p2=500, p3=100, p6=2000000, p21=60)},
        {"id": "awrs::2024-03-01T09:30:00Z", "from": 1709285400000, "to": 1709286000000, "cnt": 1,
         "sqlID": "b2", "txt": "SELECT <b> & c", "sts": sts(p0=2000, p1=2000, p2=2000, p3=0)},
        {"id": "awrs::2024-03-01T12:00:00Z", "from": 1709294400000, "to": 1709295000000, "cnt": 9,
         "sqlID": "zz", "txt": "outside", "sts": sts(p0=99999)},
    ],
}


def main():
    [summary] = awr.evaluate(fill("summary"), DOCS)
    assert summary["snapshot_start"] == "2024-03-01T09:10:00Z", summary
    assert summary["snapshot_end"] == "2024-03-01T09:40:00Z"
    assert summary["elapsed_time"] == 1800000 * 1000000
    assert summary["total_db_time"] == 3000 and summary["total_requests"] == 5
    assert summary["total_unique_stmts"] == 2 and summary["total_errors"] == 1
    assert summary["avg_elapsed_time"] == 833  # (400/2 + 600/2 + 2000/1) / 3
    rows = awr.evaluate(fill("elapsed"), DOCS)
    assert [r["sqlID"] for r in rows] == ["b2", "a1"], rows
    a1 = rows[1]
    assert a1["total_elapsed_time"] == 1000 and a1["executions"] == 4 and a1["errors"] == 1
    assert a1["min_elapsed_time"] == 50 and a1["max_elapsed_time"] == 500
    assert a1["avg_elapsed_time"] == 250 and a1["cpu_perc"] == 30 and a1["fetch_perc"] == 10
    assert isinstance(a1["avg_elapsed_time"], int)  # integral values are written as integers
    assert rows[0]["cpu_perc"] == 0 and rows[0]["statement"] == "SELECT <b> & c"
    assert len(awr.evaluate(fill("elapsed", 1), DOCS)) == 1
    mem = awr.evaluate(fill("memory"), DOCS)
    assert mem[0]["sqlID"] == "a1" and mem[0]["total_mem_mb"] == 3  # (4e6/2 + 2e6/2) / 1e6
    assert awr.evaluate(fill("executions"), DOCS)[0]["sqlID"] == "a1"
    for kind in FILES:  # every statement is recognised
        assert awr.evaluate(fill(kind), DOCS) is not None, kind
    assert awr.evaluate("SELECT 1", DOCS) is None
    # Restricted to some statements: their rows as unrestricted, whatever the limit cut.
    bound = '"^awrs::2024-03-01T11:00:00[.][0-9]*[1-9].*$")'
    restricted = fill("elapsed", 1).replace(" LIMIT 1", "").replace(
        bound, bound + ' AND sqlID IN ["a1", "x\\"] y"]', 1)
    assert awr.evaluate(restricted, DOCS) == [a1], awr.evaluate(restricted, DOCS)
    assert awr.evaluate(restricted.replace('"a1", ', ""), DOCS) == []
    # AVG leaves out the NULL that a snapshot of 0 executions gives (sts/cnt),
    # and a snapshot that lacks a figure; the totals still count them.
    idle = dict(DOCS, docs=DOCS["docs"] + [
        {"id": "awrs::2024-03-01T09:40:00Z", "from": 1709286000000, "to": 1709286600000, "cnt": 0,
         "sqlID": "c3", "txt": "SELECT 3", "sts": sts(p0=0, p3=0, p9=0, p12=0, p15=2)},
        {"id": "awrs::2024-03-01T09:50:00Z", "from": 1709286600000, "to": 1709287200000, "cnt": 1,
         "sqlID": "c3", "txt": "SELECT 3", "sts": [700]}])
    [summary] = awr.evaluate(fill("summary"), idle)
    assert summary["avg_elapsed_time"] == 800, summary  # (200 + 300 + 2000 + 700) / 4, not / 5
    assert summary["avg_cpu_time"] == 50, summary  # (100 + 50 + 0) / 3: one is NULL, one lacks sts[3]
    assert summary["avg_result_count"] == 0 and summary["total_errors"] == 3, summary
    assert summary["total_requests"] == 6 and summary["total_unique_stmts"] == 3, summary
    only_idle = dict(DOCS, docs=idle["docs"][4:5])
    [summary] = awr.evaluate(fill("summary"), only_idle)
    assert summary["avg_elapsed_time"] is None and summary["total_requests"] == 0, summary
    # A period holds the snapshots whose time lies within it, with or
    # without a fraction of a second in their ids.
    def at(time, cnt):
        return {"id": "awrs::" + time, "from": 1709290800000, "to": 1709291400000, "cnt": cnt,
                "sqlID": "f" + str(cnt), "txt": "SELECT 4", "sts": sts(p0=cnt)}
    fractions = dict(DOCS, docs=[
        at("2024-03-01T08:59:59.750Z", 1), at("2024-03-01T09:00:00.250Z", 2),
        at("2024-03-01T09:00:00Z::f4", 4), at("2024-03-01T11:00:00Z", 8),
        at("2024-03-01T11:00:00.000Z", 16), at("2024-03-01T11:00:00.250Z", 32),
        at("2024-03-01T11:00:00.0001Z::f64", 64), at("2024-03-01T11:00:01Z", 128)])
    [summary] = awr.evaluate(fill("summary"), fractions)
    assert summary["total_requests"] == 2 + 4 + 8 + 16, summary
    # Grouped by statement id alone: one row counts every text of the id.
    renamed = dict(DOCS, docs=DOCS["docs"] + [dict(DOCS["docs"][0], id="awrs::2024-03-01T09:40:00Z",
                                                   txt="SELECT 0 + 1")])
    per_id = fill("elapsed").replace("GROUP BY sqlID, txt", "GROUP BY sqlID").replace(
        "uncompress(txt) statement", "uncompress(MIN(txt)) statement, COUNT(DISTINCT txt) texts")
    rows = awr.evaluate(per_id, renamed)
    assert [(r["sqlID"], r["statement"], r["texts"]) for r in rows] == [
        ("b2", "SELECT <b> & c", 1), ("a1", "SELECT 0 + 1", 2)], rows
    assert rows[1]["total_elapsed_time"] == 1400 and rows[1]["executions"] == 6, rows
    assert len(awr.evaluate(fill("elapsed"), renamed)) == 3
    empty = dict(DOCS, docs=[])
    assert awr.evaluate(fill("summary"), empty) == []
    assert awr.n1ql_round(2.5) == 3 and awr.n1ql_round(-2.5) == -3 and awr.n1ql_round(1.005, 2) == 1.0
    # Generated documents: distinct statements in each period, the same on every call.
    gen = {"keyspace": "b.s.c",
           "generate": {"statements": 5, "periods": ["2024-03-01T09:00:00Z", "2024-03-02T09:00:00Z"],
                        "snapshots": 2}}
    summary = awr.evaluate(fill("summary"), gen)[0]
    assert summary["total_unique_stmts"] == 5, summary
    assert summary["snapshot_start"] == "2024-03-01T09:30:00Z", summary
    assert summary["snapshot_end"] == "2024-03-01T10:30:00Z", summary
    rows = awr.evaluate(fill("elapsed", 10), gen)
    assert len({r["sqlID"] for r in rows}) == 5 and len({r["statement"] for r in rows}) == 5
    assert rows == awr.evaluate(fill("elapsed", 10), gen)
    assert all(r["executions"] > 0 for r in rows)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
