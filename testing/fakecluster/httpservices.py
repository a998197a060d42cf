"""The fake cluster's analytics, search and views services, each on a
listener of its own (the ready line's "services" object names the ports;
nodes announce them as "hdas", "fts" and "capi").

  analytics  POST /query/service; the "Analytics-Priority" header is recorded
  search     POST /api/index/<i>/query and
             POST /api/bucket/<b>/scope/<s>/index/<i>/query
  views      GET  [/<bucket>]/_design/<ddoc>/<type>/<view>?<query>, and the
             design documents: GET, PUT (201) and DELETE /<bucket>/_design/<ddoc>
             (404 {"error": "not_found", ...} for a missing one); a scripted
             answer with "status" and "body" replaces the stored one's

  search     index definitions, stored with UUIDs, under /api/index and
             /api/bucket/<b>/scope/<s>/index: GET the listing; GET, PUT
             and DELETE /<i>; POST /<i>/analyzeDoc (the document's texts
             as tokens); GET /<i>/count; POST /<i>/ingestControl/pause|resume,
             /queryControl/allow|disallow, /planFreezeControl/freeze|unfreeze.
             A missing index is answered 400 "index not found", a PUT of an
             existing name without its UUID 400 "index with the same name
             already exists", one past the quota 400 "num_fts_indexes"

Path segments are percent-decoded into the request record's "names"; a path
of any other shape is answered 404 with {"error": "not found"}. The health
probes (GET /admin/ping, /api/ping and, for views, / or /<bucket>/ on their
own service's listener) answer 200 and are not recorded.

Control API (SVC is "analytics", "search" or "views"):
  POST /_fake/services/SVC/script  {"responses": [A, ...]}: answers for the
       next requests, in order. A may hold "status" (200), "rows" (the row
       array's elements), "head" and "meta" (members before and after the
       rows, replacing the defaults), "body" (a whole answer instead: a text
       is sent as it is, another JSON value encoded), "pause" (seconds
       inside each row), "delay" (seconds before answering)
  POST /_fake/services/analytics/pending, GET .../catalogue: see
       analyticscatalog.py, which also answers the analytics statements
       and link requests that no script answers
  POST /_fake/services/search/quota {"maxIndexes": N}: at most N indexes
       (absent: no limit)
  GET  /_fake/services/search/indexes  the stored definitions, each with the
       "bucket", "scope" and "controls" the fake keeps beside it
  GET  /_fake/services/SVC/requests  the requests received: "method",
       "path" (as sent), "names", "query" (views), "headers", "body"
Without a script the answer is a successful empty result.
"""

import json
import re
import threading
import time
import uuid
from urllib.parse import unquote

import analyticscatalog

ROWS = {"analytics": "results", "search": "hits", "views": "rows"}
PING = {
    "analytics": re.compile(r"^/admin/ping$"),
    "search": re.compile(r"^/api/ping$"),
    "views": re.compile(r"^(?:/[^/]+)?/$"),
}

_SEARCH = re.compile(r"^/api/(?:bucket/([^/]+)/scope/([^/]+)/)?index/([^/]+)/query$")
_VIEWS = re.compile(r"^(?:/([^/]+))?/_design/([^/]+)/([^/]+)/([^/]+)$")
_DDOC = re.compile(r"^/([^/]+)/_design/([^/]+)$")
_INDEX_DEF = re.compile(
    r"^/api/(?:bucket/([^/]+)/scope/([^/]+)/)?index(?:/([^/]+)"
    r"(/analyzeDoc|/count|/ingestControl/(?:pause|resume)|/queryControl/(?:allow|disallow)"
    r"|/planFreezeControl/(?:freeze|unfreeze))?)?$")


class ServicesState:
    def __init__(self):
        self.lock = threading.Lock()
        self.ports = {}  # listener port -> service name
        self.scripts = {name: [] for name in ROWS}
        self.requests = {name: [] for name in ROWS}
        self.ddocs = {}  # bucket -> design document name -> its JSON value
        self.indexes = {}  # (bucket, scope, name) -> {"def": ..., "controls": {...}}
        self.max_indexes = None
        self.analytics = analyticscatalog.Catalogue()

    def service_of(self, port):
        return self.ports.get(port)

    def reset(self):
        with self.lock:
            for name in ROWS:
                self.scripts[name].clear()
                self.requests[name].clear()
            self.ddocs.clear()
            self.indexes.clear()
            self.max_indexes = None
            self.analytics.reset()


def _defaults(service, rows):
    if service == "analytics":
        head = {"requestID": str(uuid.uuid4()), "signature": {"*": "*"}}
        meta = {
            "status": "success",
            "metrics": {
                "elapsedTime": "1.5ms",
                "executionTime": "1.2ms",
                "resultCount": len(rows),
                "resultSize": len(json.dumps(rows)),
                "processedObjects": len(rows),
            },
        }
    elif service == "search":
        head = {"status": {"total": 1, "failed": 0, "successful": 1}}
        meta = {"total_hits": len(rows), "max_score": 1.0, "took": 1500, "facets": {}}
    else:
        head = {"total_rows": len(rows)}
        meta = {}
    return head, meta


def _chunk(handler, data):
    if data:
        handler.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
        handler.wfile.flush()


def _stream(handler, rows_attr, head, rows, meta, pause):
    handler.send_response(200)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Transfer-Encoding", "chunked")
    handler.end_headers()
    prefix = json.dumps(head)[:-1]
    _chunk(handler, (prefix + (", " if head else "") + json.dumps(rows_attr) + ": [").encode())
    for i, row in enumerate(rows):
        text = (("," if i else "") + json.dumps(row)).encode()
        half = max(1, len(text) // 2)
        _chunk(handler, text[:half])
        if pause:
            time.sleep(pause)
        _chunk(handler, text[half:])
    _chunk(handler, ("]" + "".join(", %s: %s" % (json.dumps(k), json.dumps(v))
                                   for k, v in meta.items()) + "}").encode())
    handler.wfile.write(b"0\r\n\r\n")
    handler.wfile.flush()


def _names(service, path):
    """The decoded names of a request path, or None when it has no such shape."""
    if service == "analytics":
        return {} if path == "/query/service" else None
    if service == "search":
        m = _SEARCH.match(path)
        if not m:
            return None
        names = {"index": unquote(m.group(3))}
        if m.group(1) is not None:
            names["bucket"] = unquote(m.group(1))
            names["scope"] = unquote(m.group(2))
        return names
    m = _VIEWS.match(path)
    if not m:
        return None
    return {
        "bucket": unquote(m.group(1) or ""),
        "ddoc": unquote(m.group(2)),
        "type": unquote(m.group(3)),
        "view": unquote(m.group(4)),
    }


def _design_doc(handler, state, method, raw_path, bucket, name, body):
    try:
        decoded = json.loads(body) if body else None
    except ValueError:
        decoded = body.decode(errors="replace")
    with state.lock:
        state.requests["views"].append({"method": method, "path": raw_path,
                                        "names": {"bucket": bucket, "ddoc": name},
                                        "headers": {k: v for k, v in handler.headers.items()},
                                        "body": decoded})
        answer = state.scripts["views"].pop(0) if state.scripts["views"] else None
        if answer is not None:
            return handler.send(int(answer.get("status", 200)), answer.get("body", ""))
        docs = state.ddocs.setdefault(bucket, {})
        missing = {"error": "not_found", "reason": "missing"}
        if method == "PUT":
            docs[name] = decoded
            return handler.send(201, {"ok": True, "id": "_design/" + name})
        if name not in docs:
            return handler.send(404, missing)
        if method == "DELETE":
            del docs[name]
            return handler.send(200, {"ok": True, "id": "_design/" + name})
        return handler.send(200, docs[name])


def _tokens(doc):
    if isinstance(doc, dict):
        return [t for v in doc.values() for t in _tokens(v)]
    if isinstance(doc, list):
        return [t for v in doc for t in _tokens(v)]
    return str(doc).lower().split() if isinstance(doc, str) else []


def _index_def(handler, state, method, raw_path, m, body):
    bucket, scope = unquote(m.group(1) or ""), unquote(m.group(2) or "")
    name = unquote(m.group(3)) if m.group(3) is not None else None
    action = m.group(4) or ""
    try:
        decoded = json.loads(body) if body else None
    except ValueError:
        decoded = body.decode(errors="replace")
    with state.lock:
        state.requests["search"].append({"method": method, "path": raw_path,
                                         "names": {"bucket": bucket, "scope": scope,
                                                   "index": name},
                                         "headers": {k: v for k, v in handler.headers.items()},
                                         "body": decoded})
        answer = state.scripts["search"].pop(0) if state.scripts["search"] else None
        if answer is not None:
            return handler.send(int(answer.get("status", 200)), answer.get("body", ""))
        key = (bucket, scope, name)
        missing = {"error": "rest_auth: preparePerms, err: index not found", "status": "fail"}
        if name is None:
            if method != "GET":
                return handler.send(404, {"error": "not found"})
            defs = {k[2]: v["def"] for k, v in state.indexes.items() if k[:2] == (bucket, scope)}
            return handler.send(200, {"status": "ok", "indexDefs": {
                "implVersion": "5.5.0", "indexDefs": defs or None}})
        stored = state.indexes.get(key)
        if action == "" and method == "PUT":
            if not isinstance(decoded, dict):
                return handler.send(400, {"error": "rest_create_index: bad body", "status": "fail"})
            if stored is not None and decoded.get("uuid") != stored["def"]["uuid"]:
                return handler.send(400, {"error": "rest_create_index: error creating index: %s,"
                                          " err: manager_api: cannot create index because an "
                                          "index with the same name already exists: %s"
                                          % (name, name), "status": "fail"})
            if stored is None and state.max_indexes is not None and \
                    len(state.indexes) >= state.max_indexes:
                return handler.send(400, {"error": "rest_create_index: error creating index: "
                                          "num_fts_indexes (active + pending) limit exceeded",
                                          "status": "fail"})
            definition = dict(decoded, uuid=uuid.uuid4().hex[:16])
            state.indexes[key] = {"def": definition,
                                  "controls": stored["controls"] if stored else {}}
            return handler.send(200, {"status": "ok", "name": name, "uuid": definition["uuid"]})
        if stored is None:
            return handler.send(400, missing)
        if action == "" and method == "GET":
            return handler.send(200, {"status": "ok", "indexDef": stored["def"]})
        if action == "" and method == "DELETE":
            del state.indexes[key]
            return handler.send(200, {"status": "ok", "uuid": stored["def"]["uuid"]})
        if action == "/analyzeDoc" and method == "POST":
            return handler.send(200, {"status": "ok", "analyzed": _tokens(decoded)})
        if action == "/count" and method == "GET":
            return handler.send(200, {"status": "ok", "count": stored.get("count", 0)})
        if action.count("/") == 2 and method == "POST":
            _, kind, what = action.split("/")
            stored["controls"][kind] = what
            return handler.send(200, {"status": "ok"})
        return handler.send(404, {"error": "not found"})


def handle(handler, state, service, method, raw_path, body):
    path, _, query = raw_path.partition("?")
    if method == "GET" and PING[service].match(path):
        return handler.send(200, {})
    index_def = _INDEX_DEF.match(path) if service == "search" else None
    if index_def:
        return _index_def(handler, state, method, raw_path, index_def, body)
    if service == "analytics" and path != "/query/service":
        with state.lock:
            state.requests[service].append({"method": method, "path": raw_path, "names": {},
                                            "query": query, "headers": dict(handler.headers),
                                            "body": body.decode(errors="replace")})
            answer = state.scripts[service].pop(0) if state.scripts[service] else None
            if answer is not None:
                return handler.send(int(answer.get("status", 200)), answer.get("body", ""))
            if analyticscatalog.handle(handler, state.analytics, method, path, query, body):
                return
    ddoc = _DDOC.match(path) if service == "views" else None
    if ddoc and method in ("GET", "PUT", "DELETE"):
        return _design_doc(handler, state, method, raw_path, unquote(ddoc.group(1)),
                           unquote(ddoc.group(2)), body)
    want = "GET" if service == "views" else "POST"
    names = _names(service, path) if method == want else None
    if names is None:
        return handler.send(404, {"error": "not found"})
    try:
        decoded = json.loads(body) if body else None
    except ValueError:
        decoded = body.decode(errors="replace")
    with state.lock:
        state.requests[service].append(
            {
                "method": method,
                "path": raw_path,
                "names": names,
                "query": query,
                "headers": {k: v for k, v in handler.headers.items()},
                "body": decoded,
            }
        )
        answer = state.scripts[service].pop(0) if state.scripts[service] else {}
        if service == "analytics" and not answer:
            answer = analyticscatalog.statement_answer(state.analytics, body) or {}
    if answer.get("delay"):
        time.sleep(float(answer["delay"]))
    status = int(answer.get("status", 200))
    if "body" in answer:
        return handler.send(status, answer["body"])
    rows = answer.get("rows", [])
    head, meta = _defaults(service, rows)
    head = answer.get("head", head)
    meta = answer.get("meta", meta)
    if status != 200:
        return handler.send(status, dict(head, **meta))
    _stream(handler, ROWS[service], head, rows, meta, float(answer.get("pause", 0)))


def control(handler, state, method, path, payload):
    parts = path[len("/_fake/services/"):].split("/")
    if len(parts) != 2 or parts[0] not in ROWS:
        return False
    service, what = parts
    with state.lock:
        if method == "POST" and what == "script":
            state.scripts[service].extend(payload.get("responses", []))
            reply = {"ok": True}
        elif method == "GET" and what == "requests":
            reply = state.requests[service]
        elif method == "POST" and service == "search" and what == "quota":
            state.max_indexes = payload.get("maxIndexes")
            reply = {"ok": True}
        elif method == "POST" and service == "analytics" and what == "pending":
            key = (payload.get("dataverse", "Default"), payload.get("dataset", ""))
            state.analytics.pending_counts[key] = int(payload.get("count", 0))
            reply = {"ok": True}
        elif method == "GET" and service == "analytics" and what == "catalogue":
            cat = state.analytics
            reply = {"dataverses": sorted(cat.dataverses),
                     "links": [dict(v) for _, v in sorted(cat.links.items())],
                     "connected": sorted("/".join(k) for k in cat.connected)}
        elif method == "GET" and service == "search" and what == "indexes":
            reply = [dict(v["def"], bucket=k[0], scope=k[1], controls=v["controls"])
                     for k, v in sorted(state.indexes.items())]
        else:
            return False
        handler.send(200, reply)
    return True
