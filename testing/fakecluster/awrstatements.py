"""Evaluates the report tool's nine workload-repository statements over
snapshot documents, so that the fake query service can answer them as a
query node would.

A statement is recognised by the alias of its first projection; its
keyspace, period bounds and LIMIT are read from the statement text. The
documents come from the cluster description:
  "awr": {"keyspace": "bucket.scope.collection",
          "docs": [{"id": "awrs::2024-03-01T09:30:00Z", "from": ms, "to": ms,
                    "cnt": N, "sqlID": "...", "txt": "...", "sts": [...]}]}
The period's range may leave ids out with "AND NOT REGEXP_LIKE(meta(awr).id,
"...")" right after its bounds. A ranking may be restricted to some
statements with "AND sqlID IN [...]" right after its period's condition, and
may group by sqlID alone ("GROUP BY sqlID", with "uncompress(MIN(txt))
statement, COUNT(DISTINCT txt) texts"). `uncompress(txt)` returns "txt"
unchanged: the fake stores statement texts uncompressed. Times are written in UTC.

For load, "awr" may hold "generate" in place of (or besides) "docs":
  "generate": {"statements": N, "periods": ["2024-03-01T09:00:00Z", ...],
               "snapshots": 2, "texts": "long"}
gives every period N distinct statements with `snapshots` snapshots each,
30 minutes apart from 30 minutes into the period; their figures follow from
the statement's number, so every run sees the same documents. "texts" is
optional: "long" makes every statement several lines of mixed scripts.
"""

import datetime
import json
import math
import re
import threading

KEYSPACE_RE = re.compile(r"FROM\s+((?:`[^`]*`)(?:\.`[^`]*`)*)\s+as\s+awr", re.S)
BOUNDS_RE = re.compile(r'BETWEEN\s+"awrs::([^"]*)"\s+AND\s+"awrs::([^"]*)"')
# Ids of the period's range left out: " AND NOT REGEXP_LIKE(meta(awr).id, "...")"
# after its bounds, the pattern a string literal of the query language.
EXCLUDED_RE = re.compile(
    r'"awrs::[^"]*"\s+AND\s+NOT\s+REGEXP_LIKE\(\s*meta\(awr\)\.id\s*,\s*("(?:[^"\\]|\\.)*")\s*\)')
LIMIT_RE = re.compile(r"\sLIMIT\s+(\d+)\s*$")
# A ranking restricted to some statements: " AND sqlID IN [...]" after the
# period's condition, the ids as JSON strings, on the same line.
IDS_RE = re.compile(r'[")]\s+AND\s+sqlID\s+IN\s+(\[[^\n]*\])[ \t]*\n')
SELECT_LINE_RE = re.compile(r"^\s*SELECT\s+([^\n]*)")


def n1ql_round(x, digits=0):
    """ROUND as the query language does it: half away from zero."""
    if x is None or isinstance(x, float) and (math.isnan(x) or math.isinf(x)):
        return x
    scale = 10 ** digits
    v = abs(x) * scale
    r = math.floor(v + 0.5) / scale
    return math.copysign(r, x)


def div(a, b):
    if b == 0:
        return None  # the query language gives NULL for a division by zero
    return a / b


def number(x):
    """Integral values as integers, the way the query service writes them."""
    if isinstance(x, float) and x.is_integer():
        return int(x)
    return x


def millis_to_str(ms):
    t = datetime.datetime.fromtimestamp(ms / 1000.0, tz=datetime.timezone.utc)
    text = t.strftime("%Y-%m-%dT%H:%M:%S")
    if t.microsecond // 1000:
        text += (".%03d" % (t.microsecond // 1000)).rstrip("0")
    return text + "Z"


def s(doc, i):
    sts = doc.get("sts", [])
    return sts[i] if i < len(sts) and sts[i] is not None else 0


def groups(docs, by_id=False):
    """The snapshots of each (sqlID, txt), or of each sqlID alone when the
    statement groups by it (the key then holds the smallest text)."""
    out = {}
    for d in docs:
        out.setdefault(d.get("sqlID", "") if by_id else (d.get("sqlID", ""), d.get("txt", "")),
                       []).append(d)
    if not by_id:
        return out
    return {(k, min(d.get("txt", "") for d in g)): g for k, g in out.items()}


def agg(g, i, fn=sum):
    return fn(s(d, i) for d in g)


def common(key, g):
    el_time = agg(g, 0)
    c_time = agg(g, 3)
    f_time = agg(g, 21)
    total_cnt = sum(d.get("cnt", 0) for d in g)
    return el_time, c_time, f_time, total_cnt


def perc(a, b):
    v = div(a, b)
    return None if v is None else n1ql_round(v * 100, 2)


def avg(values):
    """AVG as the query language does it: NULL and MISSING values are left
    out, and no value left gives NULL."""
    present = [v for v in values if v is not None]
    return sum(present) / len(present) if present else None


def per_execution(d, i):
    """sts[i]/cnt of one snapshot: NULL for 0 executions, MISSING (None
    here as well) when the snapshot lacks the figure."""
    sts = d.get("sts", [])
    if i >= len(sts) or sts[i] is None:
        return None
    return div(sts[i], d.get("cnt", 0))


def summary(docs, start, end):
    if not docs:
        return []
    total = sum(d.get("cnt", 0) for d in docs)

    def average(i, digits=0):
        return n1ql_round(avg(per_execution(d, i) for d in docs), digits)

    return [{
        "snapshot_start": millis_to_str(min(d["from"] for d in docs)),
        "snapshot_end": millis_to_str(max(d["to"] for d in docs)),
        "elapsed_time": (max(d["to"] for d in docs) - min(d["from"] for d in docs)) * 1000000,
        "total_db_time": sum(s(d, 0) for d in docs),
        "total_requests": total,
        "total_errors": sum(s(d, 15) for d in docs),
        "total_unique_stmts": len({d.get("sqlID") for d in docs}),
        "num_pri_scans": sum(s(d, 45) for d in docs),
        "num_seq_scans": sum(s(d, 48) for d in docs),
        "avg_elapsed_time": average(0),
        "avg_cpu_time": average(3),
        "avg_result_count": average(9, 3),
        "avg_result_size": average(12, 3),
    }]


def ranking(docs, kind, by_id=False):
    rows = []
    for (sql_id, txt), g in groups(docs, by_id).items():
        el, c, f, cnt = common((sql_id, txt), g)
        errors = agg(g, 15)
        tail = {"sqlID": sql_id, "statement": txt}
        if by_id:  # uncompress(MIN(txt)) statement, COUNT(DISTINCT txt) texts
            tail["texts"] = len({d.get("txt", "") for d in g})
        if kind == "elapsed":
            metric = el
            row = {"total_elapsed_time": el, "executions": cnt, "errors": errors,
                   "min_elapsed_time": n1ql_round(agg(g, 1, min)), "max_elapsed_time": n1ql_round(agg(g, 2, max)),
                   "avg_elapsed_time": n1ql_round(div(el, cnt)), "min_run_time": n1ql_round(agg(g, 19, min)),
                   "max_run_time": n1ql_round(agg(g, 20, max)), "avg_run_time": n1ql_round(div(agg(g, 18), cnt)),
                   "cpu_perc": perc(c, el), "fetch_perc": perc(f, el)}
        elif kind == "cpu":
            metric = c
            row = {"total_cpu_time": c, "executions": cnt, "errors": errors,
                   "min_cpu_time": n1ql_round(agg(g, 4, min)), "max_cpu_time": n1ql_round(agg(g, 5, max)),
                   "avg_cpu_time": n1ql_round(div(c, cnt)), "total_elapsed_time": n1ql_round(el),
                   "cpu_perc": perc(c, el), "fetch_perc": perc(f, el)}
        elif kind in ("primary", "sequential"):
            t, lo, hi, docs_total, dlo, dhi = (24, 25, 26, 30, 31, 32) if kind == "primary" else (27, 28, 29, 33, 34, 35)
            metric = agg(g, t)
            row = {"total_%s_scan_time" % kind: metric, "executions": cnt, "errors": errors,
                   "min_%s_scan_time" % kind: n1ql_round(agg(g, lo, min)),
                   "max_%s_scan_time" % kind: n1ql_round(agg(g, hi, max)),
                   "avg_%s_scan_time" % kind: n1ql_round(div(metric, cnt)),
                   "min_%s_scan_docs" % kind: n1ql_round(agg(g, dlo, min)),
                   "max_%s_scan_docs" % kind: n1ql_round(agg(g, dhi, max)),
                   "avg_%s_scan_docs" % kind: n1ql_round(div(agg(g, docs_total), cnt)),
                   "total_elapsed_time": n1ql_round(el), "cpu_perc": perc(metric, el), "fetch_perc": perc(f, el)}
        elif kind == "memory":
            metric = n1ql_round(sum(div(s(d, 6), d.get("cnt", 0)) or 0 for d in g) / 1000000, 2)
            row = {"total_mem_mb": metric, "min_mem_mb": n1ql_round(agg(g, 7, min) / 1000000, 2),
                   "max_mem_mb": n1ql_round(agg(g, 8, max) / 1000000, 2),
                   "avg_mem_mb": n1ql_round((div(agg(g, 6), cnt) or 0) / 1000000, 2),
                   "executions": cnt, "errors": errors}
        elif kind == "fetch":
            metric = n1ql_round(f)
            row = {"total_fetch_time": metric, "executions": cnt, "errors": errors,
                   "min_fetch_time": n1ql_round(agg(g, 22, min)), "max_fetch_time": n1ql_round(agg(g, 23, max)),
                   "avg_fetch_time": n1ql_round(div(f, cnt)), "fetch_perc": perc(f, el),
                   "total_elapsed_time": n1ql_round(el)}
        elif kind == "executions":
            metric = cnt
            row = {"executions": cnt, "errors": errors, "total_result_docs": agg(g, 9),
                   "min_result_docs": agg(g, 10, min), "max_result_docs": agg(g, 11, max),
                   "avg_result_docs": n1ql_round(div(agg(g, 9), cnt)), "min_fetched_docs": agg(g, 40, min),
                   "max_fetched_docs": agg(g, 41, max), "avg_fetched_docs": n1ql_round(div(agg(g, 39), cnt)),
                   "cpu_perc": perc(c, el), "fetch_perc": perc(f, el), "total_elapsed_time": n1ql_round(el)}
        else:  # sorted
            metric = agg(g, 43)
            row = {"total_sorted_docs": agg(g, 42), "executions": cnt, "errors": errors,
                   "min_sorted_docs": agg(g, 43, min), "max_sorted_docs": agg(g, 44, max),
                   "avg_sorted_docs": n1ql_round(div(agg(g, 42), cnt)), "total_elapsed_time": n1ql_round(el),
                   "cpu_perc": perc(c, el)}
        row.update(tail)
        rows.append((metric, sql_id, row))
    rows.sort(key=lambda r: (-(r[0] or 0), r[1]))
    return [r[2] for r in rows]


KINDS = {
    "snapshot_start": "summary",
    "total_elapsed_time": "elapsed",
    "total_cpu_time": "cpu",
    "total_primary_scan_time": "primary",
    "total_sequential_scan_time": "sequential",
    "total_mem_mb": "memory",
    "total_fetch_time": "fetch",
    "executions": "executions",
    "total_sorted_docs": "sorted",
}


# A statement of several lines and scripts, quotes and markup, as real
# workloads hold; "texts": "long" in "generate" gives every statement one.
LONG_TEXT = ("SELECT t.id, t.name, META(t).id AS k, t.f%d, ARRAY_LENGTH(t.tags) AS n -- 查询 %d\n"
             "  FROM `travel-sample`.inventory.hotel AS t\n"
             "  WHERE t.city IN [\"Nice\", \"القاهرة\", \"東京\"] AND t.price < %d\n"
             "    AND t.note NOT LIKE \"%%<script>alert(1)</script>%%\" AND t.sign = \"🏨 e\u0301\"\n"
             "  ORDER BY t.price DESC, t.name LIMIT %d")

_generated = {}  # the "generate" object's text -> its documents
_generated_lock = threading.Lock()


def generated_docs(spec):
    key = json.dumps(spec, sort_keys=True)
    with _generated_lock:
        if key not in _generated:
            _generated[key] = _generate(spec)
        return _generated[key]


def _generate(spec):
    docs = []
    count, snapshots = int(spec.get("statements", 0)), int(spec.get("snapshots", 2))
    for p, start in enumerate(spec.get("periods", [])):
        t0 = datetime.datetime.strptime(start, "%Y-%m-%dT%H:%M:%SZ").replace(
            tzinfo=datetime.timezone.utc)
        for n in range(count):
            sql_id = "%016x" % (n * 0x9E3779B97F4A7C15 % (1 << 64))
            text = "SELECT f%d FROM items WHERE k = %d" % (n % 97, n)
            if spec.get("texts") == "long":
                text = LONG_TEXT % (n % 97, n, n, n % 100 + 1)
            for k in range(snapshots):
                begin = t0 + datetime.timedelta(minutes=30 * (k + 1))
                cnt = 1 + (n * 7 + k + p) % 50
                # Figures that differ between statements, snapshots and periods.
                sts = [((n + 1) * (i + 3) * 7919 + k * 104729 + p * 15485863) % 900000000 + 1000
                       for i in range(49)]
                sts[15] = (n + k + p) % 3
                docs.append({
                    "id": "awrs::%s::%s" % (begin.strftime("%Y-%m-%dT%H:%M:%SZ"), sql_id),
                    "from": int(begin.timestamp() * 1000),
                    "to": int(begin.timestamp() * 1000) + 1800000,
                    "cnt": cnt, "sqlID": sql_id, "txt": text, "sts": sts})
    return docs


def evaluate(statement, awr):
    """Rows of one report statement, or None when it is not one of them."""
    # Every statement has its first projection on the SELECT line; its alias
    # is the last word there.
    m = SELECT_LINE_RE.match(statement)
    words = m.group(1).rstrip(",").split() if m else []
    if not words or words[-1] not in KINDS:
        return None
    kind = KINDS[words[-1]]
    ks = KEYSPACE_RE.search(statement)
    bounds = BOUNDS_RE.search(statement)
    if not ks or not bounds:
        return None
    keyspace = ".".join(p.strip("`") for p in ks.group(1).split("."))
    if keyspace != awr.get("keyspace"):
        return []
    lo, hi = "awrs::" + bounds.group(1), "awrs::" + bounds.group(2)
    every = awr.get("docs", []) + (generated_docs(awr["generate"]) if "generate" in awr else [])
    docs = [d for d in every if lo <= d.get("id", "") <= hi]
    excluded = EXCLUDED_RE.search(statement)
    if excluded:
        # REGEXP_LIKE matches the whole text.
        pattern = re.compile(json.loads(excluded.group(1)))
        docs = [d for d in docs if not pattern.fullmatch(d.get("id", ""))]
    ids = IDS_RE.search(statement)
    if ids:
        wanted = set(json.loads(ids.group(1)))
        docs = [d for d in docs if d.get("sqlID") in wanted]
    by_id = re.search(r"GROUP BY sqlID\s*\n", statement) is not None
    rows = summary(docs, lo, hi) if kind == "summary" else ranking(docs, kind, by_id)
    limit = LIMIT_RE.search(statement)
    if limit and kind != "summary":
        rows = rows[: int(limit.group(1))]
    return [{k: number(v) for k, v in r.items()} for r in rows]
