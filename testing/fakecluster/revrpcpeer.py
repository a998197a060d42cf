"""The cluster manager's side of the reverse-RPC connection, and the
verification endpoints that the authentication client asks.

A process dials the REST port and sends "RPCCONNECT <path>" with Basic auth.
The peer answers 200 when the credentials match the "revrpc" description
({"user": U, "password": P}), then owns the connection: tests make it send
JSON-RPC 1.0 calls through the control API and read the answers back.
A path ending in "/test" is only a credentials check: 200 or 401, no turn.

Control API:
  POST /_fake/revrpc/config     {"user": U, "password": P, "test_delay": S}
                                (S: seconds before answering a "/test")
  POST /_fake/revrpc/script     {"responses": [{"status": N, "body": T}, ...]}
                                one-shot answers to the next RPCCONNECTs
  POST /_fake/revrpc/first      {"raw": T}: bytes sent in the same write as
                                the next 200 answer
  POST /_fake/revrpc/wait       {"connections": N, "timeout": S}: waits until
                                N connections were turned in all (200 or 504)
  POST /_fake/revrpc/call       {"method": M, "params": [A], "timeout": S}
                                sends a call on the newest connection and
                                answers with its response object (504 on none)
  POST /_fake/revrpc/send       {"raw": T}: bytes for the newest connection
  POST /_fake/revrpc/disconnect closes every turned connection
  GET  /_fake/revrpc/log        the RPCCONNECT attempts: path, user, status
Verification endpoints (their URLs are pushed in the credential database):
  POST /_hdauth/checkAuth, POST /_hdauth/extractUserFromCert,
  GET /_hdauth/checkPermission, /_hdauth/getUserUuid, /_hdauth/getUserBuckets
  answered from the description's "auth" object:
  {"special": {"user": U, "password": P},
   "users": {NAME: {"password", "domain", "extras", "uuid", "buckets",
                    "permissions", "token"}},
   "certs": {MD5_HEX_OF_DER: {"user", "domain"}}}
"""

import hashlib
import json
import socket
import threading
import time
from urllib.parse import parse_qs, urlsplit


class Conn:
    def __init__(self, sock, rfile):
        self.sock = sock
        self.rfile = rfile
        self.write_lock = threading.Lock()
        self.responses = {}  # id -> response object
        self.closed = False


class RevRPCState:
    def __init__(self):
        self.cond = threading.Condition()
        self.user = "@clustermgr"
        self.password = "revrpc-password"
        self.test_delay = 0.0
        self.script = []
        self.first = b""
        self.conns = []
        self.turned = 0
        self.next_id = 1
        self.log = []


def answer(handler, status, body=b""):
    handler.send_response(status)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def handle_rpcconnect(handler, st):
    user, password = handler.user()
    path = handler.path
    length = int(handler.headers.get("Content-Length", "0") or 0)
    if length:
        handler.rfile.read(length)
    with st.cond:
        ok = user == st.user and password == st.password
        scripted = st.script.pop(0) if st.script and not path.endswith("/test") else None
        status = scripted.get("status", 200) if scripted else (200 if ok else 401)
        st.log.append({"path": path, "user": user, "status": status,
                       "agent": handler.headers.get("User-Agent", "")})
        first, st.first = (st.first, b"") if status == 200 and not path.endswith("/test") else (b"", st.first)
    if path.endswith("/test") or status != 200:
        handler.close_connection = True
        if path.endswith("/test") and st.test_delay:
            time.sleep(st.test_delay)
        return answer(handler, status, (scripted or {}).get("body", "").encode())
    # Turn the connection around: from now on the peer sends the calls.
    handler.close_connection = True
    handler.wfile.write(b"HTTP/1.1 200 OK\r\n\r\n" + first)
    conn = Conn(handler.connection, handler.rfile)
    with st.cond:
        st.conns.append(conn)
        st.turned += 1
        st.cond.notify_all()
    decoder = json.JSONDecoder()
    buf = ""
    while True:
        try:
            data = conn.rfile.read1(65536)
        except OSError:
            data = b""
        if not data:
            break
        buf += data.decode("utf-8", "replace")
        while True:
            buf = buf.lstrip()
            if not buf:
                break
            try:
                obj, end = decoder.raw_decode(buf)
            except ValueError:
                break
            buf = buf[end:]
            with st.cond:
                conn.responses[json.dumps(obj.get("id"))] = obj
                st.cond.notify_all()
    with st.cond:
        conn.closed = True
        if conn in st.conns:
            st.conns.remove(conn)
        st.cond.notify_all()


def newest(st, timeout):
    deadline = time.time() + timeout
    while not st.conns:
        left = deadline - time.time()
        if left <= 0:
            return None
        st.cond.wait(left)
    return st.conns[-1]


def send_raw(conn, data):
    with conn.write_lock:
        try:
            conn.sock.sendall(data)
            return True
        except OSError:
            return False


def control(handler, st, method, path, payload):
    """Answers a /_fake/revrpc/ control request; False when the path is not one."""
    if method == "GET" and path == "/_fake/revrpc/log":
        with st.cond:
            handler.send(200, list(st.log))
        return True
    if method != "POST":
        return False
    timeout = float(payload.get("timeout", 8))
    if path == "/_fake/revrpc/config":
        with st.cond:
            st.user = payload.get("user", st.user)
            st.password = payload.get("password", st.password)
            st.test_delay = float(payload.get("test_delay", st.test_delay))
    elif path == "/_fake/revrpc/script":
        with st.cond:
            st.script.extend(payload.get("responses", []))
    elif path == "/_fake/revrpc/first":
        with st.cond:
            st.first = payload.get("raw", "").encode()
    elif path == "/_fake/revrpc/wait":
        deadline = time.time() + timeout
        with st.cond:
            while st.turned < int(payload.get("connections", 1)):
                left = deadline - time.time()
                if left <= 0:
                    handler.send(504, {"error": "no connection", "turned": st.turned})
                    return True
                st.cond.wait(left)
            turned = st.turned
        handler.send(200, {"turned": turned})
        return True
    elif path == "/_fake/revrpc/call":
        with st.cond:
            conn = newest(st, timeout)
            call_id = st.next_id
            st.next_id += 1
        if conn is None:
            handler.send(504, {"error": "no connection"})
            return True
        call = {"method": payload["method"], "params": payload.get("params", [{}]), "id": call_id}
        send_raw(conn, json.dumps(call).encode())
        key = json.dumps(call_id)
        deadline = time.time() + timeout
        with st.cond:
            while key not in conn.responses and not conn.closed:
                left = deadline - time.time()
                if left <= 0:
                    break
                st.cond.wait(left)
            response = conn.responses.pop(key, None)
        if response is None:
            handler.send(504, {"error": "no response", "closed": conn.closed})
        else:
            handler.send(200, response)
        return True
    elif path == "/_fake/revrpc/send":
        with st.cond:
            conn = newest(st, timeout)
        if conn is None:
            handler.send(504, {"error": "no connection"})
            return True
        send_raw(conn, payload.get("raw", "").encode())
    elif path == "/_fake/revrpc/disconnect":
        with st.cond:
            conns = list(st.conns)
        for c in conns:
            try:
                c.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
    else:
        return False
    handler.send(200, {"ok": True})
    return True


def handle_auth(handler, auth, method, path, body):
    """The verification endpoints."""
    users = auth.get("users", {})
    query = {k: v[0] for k, v in parse_qs(urlsplit(handler.path).query).items()}
    if path in ("/_hdauth/checkAuth", "/_hdauth/extractUserFromCert"):
        if method != "POST":
            return handler.send(405, {"error": "method not allowed"})
        name = None
        if path == "/_hdauth/extractUserFromCert":
            cert = auth.get("certs", {}).get(hashlib.md5(body).hexdigest())
            if cert is None:
                return handler.send(401, b"", content_type="text/plain")
            return handler.send(200, {"user": cert["user"], "domain": cert["domain"]})
        authz = handler.headers.get("Authorization", "")
        token = handler.headers.get("clustermgr-auth-token", "")
        if authz.startswith("Bearer "):
            token = authz[7:]
        if token:
            name = next((n for n, u in users.items() if u.get("token") == token), None)
        else:
            user, password = handler.user()
            if user in users and users[user].get("password") == password:
                name = user
        if name is None:
            return handler.send(401, b"", content_type="text/plain")
        u = users[name]
        return handler.send(200, {"user": name, "domain": u.get("domain", "local"),
                                  "extras": u.get("extras", "")})
    special = auth.get("special", {})
    if handler.user() != (special.get("user"), special.get("password")):
        return handler.send(403, {"error": "special user required"})
    u = users.get(query.get("user", ""))
    if path == "/_hdauth/checkPermission":
        allowed = u is not None and query.get("permission") in u.get("permissions", [])
        return handler.send(200 if allowed else 401, b"", content_type="text/plain")
    if path == "/_hdauth/getUserUuid":
        if u is None:
            return handler.send(404, b"", content_type="text/plain")
        return handler.send(200, {"User": query.get("user"), "Domain": "local",
                                  "Uuid": u.get("uuid", "")})
    if path == "/_hdauth/getUserBuckets":
        return handler.send(200, (u or {}).get("buckets", []))
    return handler.send(404, "Not found.", content_type="text/plain")
