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

ROWS = {"analytics": "results", "search": "hits", "views": "rows"}
PING = {
    "analytics": re.compile(r"^/admin/ping$"),
    "search": re.compile(r"^/api/ping$"),
    "views": re.compile(r"^(?:/[^/]+)?/$"),
}

_SEARCH = re.compile(r"^/api/(?:bucket/([^/]+)/scope/([^/]+)/)?index/([^/]+)/query$")
_VIEWS = re.compile(r"^(?:/([^/]+))?/_design/([^/]+)/([^/]+)/([^/]+)$")
_DDOC = re.compile(r"^/([^/]+)/_design/([^/]+)$")


class ServicesState:
    def __init__(self):
        self.lock = threading.Lock()
        self.ports = {}  # listener port -> service name
        self.scripts = {name: [] for name in ROWS}
        self.requests = {name: [] for name in ROWS}
        self.ddocs = {}  # bucket -> design document name -> its JSON value

    def service_of(self, port):
        return self.ports.get(port)

    def reset(self):
        with self.lock:
            for name in ROWS:
                self.scripts[name].clear()
                self.requests[name].clear()
            self.ddocs.clear()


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


def handle(handler, state, service, method, raw_path, body):
    path, _, query = raw_path.partition("?")
    if method == "GET" and PING[service].match(path):
        return handler.send(200, {})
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
        else:
            return False
        handler.send(200, reply)
    return True
