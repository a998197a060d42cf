#!/usr/bin/env python3
"""Prints a sample cluster description for fakecluster.py: one node with the
KV and query services and snapshot documents of four statements in
awr.stats.snapshots over two periods, 2024-03-01 and 2024-03-02, 09:00 to
11:00 UTC. The second period is slower, so the comparison shows changes."""

import json

STATEMENTS = [
    ("8f14e45fceea167a",
     'SELECT h.name FROM `travel`.inventory.hotel h WHERE h.price < 100 && h.city = "Nice"',
     40, 1800, True, True),
    ("c9f0f895fb98ab91", "SELECT COUNT(*) FROM orders WHERE status = 'open'", 120, 650, True, True),
    ("45c48cce2e2d7fbd", "UPDATE users SET seen = NOW_STR() WHERE id = $1", 15, 4200, True, False),
    ("d3d9446802a44259", "SELECT a.name FROM airlines a ORDER BY a.name", 8, 9100, False, True),
]


def snapshot(s, time, from_ms, period, n):
    sql_id, text, executions, avg_us = s[0], s[1], s[2], s[3]
    cnt = executions + n
    el = cnt * avg_us * 1000 * (3 if period == 2 else 2) // 2
    sts = [0] * 49

    def triple(at, total, lo, hi):
        sts[at], sts[at + 1], sts[at + 2] = total, lo, hi

    triple(0, el, el // cnt // 2, el // cnt * 2)
    triple(3, el // 3, el // cnt // 6, el // cnt // 2)
    triple(6, cnt * 2500000, 1000000, 4000000)
    triple(9, cnt * 12, 1, 40)
    sts[12] = cnt * 2048
    sts[15] = 2 if period == 2 and n == 0 else 0
    triple(18, el * 9 // 10, el // cnt // 3, el // cnt * 2)
    triple(21, el // 5, el // cnt // 10, el // cnt // 2)
    triple(24, el // 8, el // cnt // 20, el // cnt // 4)
    triple(27, el // 7, el // cnt // 20, el // cnt // 4)
    triple(30, cnt * 150, 10, 400)
    triple(33, cnt * 90, 5, 300)
    triple(39, cnt * 11, 1, 35)
    triple(42, cnt * 6, 2, 20)
    sts[45] = cnt // 2
    sts[48] = cnt // 3
    return {"id": "awrs::%s::%s" % (time, sql_id), "from": from_ms, "to": from_ms + 1800000,
            "cnt": cnt, "sqlID": sql_id, "txt": text, "sts": sts}


def report_cluster(awr):
    """A one-node cluster whose "awr" describes the snapshots, as the report
    tool's tests and benches use it."""
    return {
        "uuid": "7c6a1d0e3b2f4a5d9e8f7a6b5c4d3e2f",
        "clusterName": "fake-cluster",
        "users": {"Administrator": {"password": "password"}},
        "nodes": [{"hostname": "127.0.0.1", "thisNode": True, "version": "7.6.2-3721-enterprise",
                   "os": "x86_64-pc-linux-gnu", "services": {"mgmt": 0, "kv": 11210}}],
        "buckets": [{"name": "awr", "numVBuckets": 64}],
        "kv": {"bucket": "awr", "nodes": [{"host": "127.0.0.1"}], "numVBuckets": 64,
               "users": {"Administrator": "password"}, "mechs": ["SCRAM-SHA512"], "gcccp": True},
        "awr": awr,
    }


def main():
    day1, day = 1709283600000, 24 * 3600 * 1000
    docs = []
    for s in STATEMENTS:
        for n in range(2):
            offset = (30 + 40 * n) * 60 * 1000
            if s[4]:
                docs.append(snapshot(s, ["2024-03-01T09:30:00Z", "2024-03-01T10:10:00Z"][n],
                                     day1 + offset, 1, n))
            if s[5]:
                docs.append(snapshot(s, ["2024-03-02T09:30:00Z", "2024-03-02T10:10:00Z"][n],
                                     day1 + day + offset, 2, n))
    print(json.dumps(report_cluster({"keyspace": "awr.stats.snapshots", "docs": docs})))


if __name__ == "__main__":
    main()
