"""The fake cluster's query service: POST /query/service, answering result
documents streamed in chunks (rows may be split across chunks), error bodies,
PREPARE answers and scripted faults.

Answers come, in this order of precedence, from:
  1. scripted answers queued through POST /_fake/query/script;
  2. the SQL++ index statements and system:indexes listings (indexservice.py);
  3. canned rows registered through POST /_fake/query/results for statements
     that contain a given text;
  4. an evaluator hook (set by the report-statement evaluator when present);
  5. otherwise an empty, successful result.
Transaction statements ("BEGIN WORK", "txid", "tximplicit") go to the
transaction engine (querytxn.py) after the scripts. A scripted answer with
"statement" is kept for the first request whose statement contains that text;
one with "applyThenDrop" lets the statement run and then closes the
connection without an answer.
"""

import json
import socket

import indexservice
import querytxn
import threading
import time
import uuid


class QueryState:
    def __init__(self):
        self.lock = threading.Lock()
        self.scripts = []  # answers for the next requests, in order
        self.canned = []  # (statement substring, rows)
        self.prepared = {}  # name -> statement
        self.requests = []  # request bodies as received (decoded JSON)
        self.evaluator = None  # callable(statement, body) -> rows, or None
        self.indexes = indexservice.IndexState()
        self.txns = querytxn.TxnTables()


def _chunk(handler, data):
    if not data:
        return  # an empty chunk would end the body
    handler.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
    handler.wfile.flush()


def _stream(handler, prefix, rows, suffix, pause, cut_after_rows=None):
    """Writes prefix, the rows and suffix as chunks, splitting every row in
    two chunks with a pause between them."""
    handler.send_response(200)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Transfer-Encoding", "chunked")
    handler.end_headers()
    _chunk(handler, prefix.encode())
    for i, row in enumerate(rows):
        if cut_after_rows is not None and i >= cut_after_rows:
            handler.close_connection = True
            handler.connection.shutdown(socket.SHUT_RDWR)
            return
        text = (("," if i else "") + json.dumps(row)).encode()
        half = max(1, len(text) // 2)
        _chunk(handler, text[:half])
        if pause:
            time.sleep(pause)
        _chunk(handler, text[half:])
    if cut_after_rows is not None and cut_after_rows >= len(rows):
        handler.close_connection = True
        handler.connection.shutdown(socket.SHUT_RDWR)
        return
    _chunk(handler, suffix.encode())
    handler.wfile.write(b"0\r\n\r\n")
    handler.wfile.flush()


def _answer(handler, body, rows, errors=None, status=200, pause=0.0, prepared=None,
            cut_after_rows=None, extra_meta=None):
    request_id = str(uuid.uuid4())
    head = {"requestID": request_id}
    if body.get("client_context_id"):
        head["clientContextID"] = body["client_context_id"]
    if prepared:
        head["prepared"] = prepared  # before the rows, as the enhanced form needs
    head["signature"] = {"*": "*"}
    prefix = json.dumps(head)[:-1] + ', "results": ['
    meta = {"status": "success" if not errors else "fatal"}
    if errors:
        meta["errors"] = errors
    meta["metrics"] = {
        "elapsedTime": "1.5ms",
        "executionTime": "1.2ms",
        "resultCount": len(rows),
        "resultSize": sum(len(json.dumps(r)) for r in rows),
    }
    if extra_meta:
        meta.update(extra_meta)
    suffix = "], " + json.dumps(meta)[1:]
    if status != 200:
        doc = dict(head)
        doc.update(meta)
        data = json.dumps(doc).encode()
        handler.send_response(status)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)
        return
    _stream(handler, prefix, rows, suffix, pause, cut_after_rows)


def _scripted(handler, st, body, script):
    if script.get("close_before_headers"):
        handler.close_connection = True
        handler.connection.shutdown(socket.SHUT_RDWR)
        return
    if script.get("stall"):
        time.sleep(float(script["stall"]))
        handler.close_connection = True
        handler.connection.shutdown(socket.SHUT_RDWR)
        return
    if "body" in script:
        return handler.send(int(script.get("status", 200)), script["body"])
    if script.get("redirect"):
        handler.send_response(int(script.get("status", 302)))
        handler.send_header("Location", script["redirect"])
        handler.send_header("Content-Length", "0")
        handler.end_headers()
        return
    _answer(
        handler,
        body,
        script.get("rows", []),
        errors=script.get("errors"),
        status=int(script.get("status", 200)),
        pause=float(script.get("pause", 0)),
        prepared=script.get("prepared"),
        cut_after_rows=script.get("cut_after_rows"),
        extra_meta=script.get("meta"),
    )


def _take_script(st, statement):
    """The first queued answer for `statement`. REQUIRES: st.lock."""
    for i, script in enumerate(st.scripts):
        if script.get("statement", "") in statement:
            return st.scripts.pop(i)
    return None


def handle(handler, st, raw_body):
    """Answers one POST /query/service (authentication already checked)."""
    try:
        body = json.loads(raw_body or b"{}")
        if not isinstance(body, dict):
            raise ValueError("not an object")
    except ValueError:
        return _answer(handler, {}, [], errors=[{"code": 1050, "msg": "No statement or prepared value"}],
                       status=400)
    statement = body.get("statement", "")
    port = handler.server.server_address[1]
    with st.lock:
        body["_port"] = port  # the listener that served it, for the tests
        st.requests.append(body)
        script = _take_script(st, statement)
    drop = script is not None and script.get("applyThenDrop")
    if script is not None and not drop:
        return _scripted(handler, st, body, script)

    kv = handler.server.state.kv
    if kv is not None:
        answer = querytxn.answer(kv, st.txns, port, body, statement)
        if answer is not None:
            if drop:
                handler.close_connection = True
                handler.connection.shutdown(socket.SHUT_RDWR)
                return
            rows, errors = answer
            return _answer(handler, body, rows, errors=errors, status=200)
    if not statement and body.get("prepared"):
        with st.lock:
            statement = st.prepared.get(body["prepared"], "")
        if not statement:
            return _answer(handler, body, [], errors=[{"code": 4040, "msg": "No such prepared statement: %s" % body["prepared"]}],
                           status=404)
    with st.lock:
        answer = st.indexes.answer(statement, body)
    if answer is not None:
        rows, errors = answer
        return _answer(handler, body, rows, errors=errors, status=500 if errors else 200)
    if statement.upper().startswith("PREPARE "):
        name = str(uuid.uuid4())
        inner = statement[len("PREPARE "):]
        with st.lock:
            st.prepared[name] = inner
        row = {"name": name, "encoded_plan": "plan-" + name, "text": inner}
        if body.get("auto_execute"):
            rows = _rows_for(st, inner, body)
            return _answer(handler, body, rows, prepared=name)
        return _answer(handler, body, [row])
    return _answer(handler, body, _rows_for(st, statement, body))


def _rows_for(st, statement, body):
    with st.lock:
        for needle, rows in st.canned:
            if needle in statement:
                return rows
        evaluator = st.evaluator
    if evaluator is not None:
        rows = evaluator(statement, body)
        if rows is not None:
            return rows
    return []
