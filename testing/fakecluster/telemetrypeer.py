"""The cluster's application-telemetry collector, for tests only.

A websocket endpoint on the REST listeners (plain and TLS), at any path that
starts with /_telemetry. Nodes advertise it through "appTelemetryPath" in
the KV description (per node, or once for all nodes at the "kv" level).

The collector checks Basic credentials against the cluster's users unless
told not to, answers the client's pings with pongs unless silenced, and
sends commands when asked:
  POST /_fake/telemetry/config {"silent": bool, "requireAuth": bool}
  POST /_fake/telemetry/send   {"bytes": [0]}: one binary message to every
                               open connection; answers {"sent": count}
  POST /_fake/telemetry/drop   closes every open connection
  GET  /_fake/telemetry/log    {"connections": [{"path", "authorization",
                               "open", "tls"}], "messages": [{"conn": i,
                               "hex": ...}], "pings": n, "refused": n}
"""

import base64
import hashlib
import json
import socket
import struct
import threading

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
PATH_PREFIX = "/_telemetry"


class TelemetryState:
    def __init__(self):
        self.lock = threading.Lock()
        self.silent = False
        self.require_auth = True
        self.conns = []  # Conn, in order of arrival
        self.messages = []
        self.pings = 0
        self.refused = 0


class Conn:
    def __init__(self, handler, path, authorization, tls):
        self.handler = handler
        self.path = path
        self.authorization = authorization
        self.tls = tls
        self.open = True
        self.write_lock = threading.Lock()

    def send_frame(self, opcode, payload=b""):
        header = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            header += bytes([n])
        elif n < 65536:
            header += bytes([126]) + struct.pack(">H", n)
        else:
            header += bytes([127]) + struct.pack(">Q", n)
        with self.write_lock:
            self.handler.connection.sendall(header + payload)

    def close(self):
        self.open = False
        try:
            self.handler.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def is_upgrade(handler):
    return (handler.path.split("?", 1)[0].startswith(PATH_PREFIX)
            and handler.headers.get("Upgrade", "").lower() == "websocket")


def read_exact(rfile, n):
    data = b""
    while len(data) < n:
        chunk = rfile.read(n - len(data))
        if not chunk:
            raise EOFError()
        data += chunk
    return data


def read_frame(rfile):
    b0, b1 = read_exact(rfile, 2)
    opcode = b0 & 0x0F
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", read_exact(rfile, 2))[0]
    elif n == 127:
        n = struct.unpack(">Q", read_exact(rfile, 8))[0]
    mask = read_exact(rfile, 4) if b1 & 0x80 else None
    payload = read_exact(rfile, n)
    if mask:
        payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
    return opcode, payload


def handle(handler, state, users):
    """Serves one websocket upgrade on the REST handler's connection."""
    import ssl

    handler.close_connection = True
    authorization = handler.headers.get("Authorization")
    with state.lock:
        require_auth = state.require_auth
    if require_auth:
        user, password = handler.user()
        account = users.get(user or "")
        if account is None or account.get("password") != password:
            with state.lock:
                state.refused += 1
            return handler.send(401, b"", content_type="text/plain")
    key = handler.headers.get("Sec-WebSocket-Key", "")
    accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
    handler.send_response(101, "Switching Protocols")
    handler.send_header("Upgrade", "websocket")
    handler.send_header("Connection", "Upgrade")
    handler.send_header("Sec-WebSocket-Accept", accept)
    handler.end_headers()
    handler.wfile.flush()
    conn = Conn(handler, handler.path, authorization, isinstance(handler.connection, ssl.SSLSocket))
    with state.lock:
        state.conns.append(conn)
        index = len(state.conns) - 1
    try:
        while conn.open:
            opcode, payload = read_frame(handler.rfile)
            if opcode == 0x8:
                break
            if opcode == 0x9:
                with state.lock:
                    state.pings += 1
                    silent = state.silent
                if not silent:
                    conn.send_frame(0xA, payload)
            elif opcode in (0x1, 0x2):
                with state.lock:
                    state.messages.append({"conn": index, "hex": payload.hex()})
    except (EOFError, OSError, ValueError):
        pass
    conn.open = False


def control(handler, state, method, path, payload):
    """The /_fake/telemetry/ control paths; False for an unknown one."""
    if method == "GET" and path == "/_fake/telemetry/log":
        with state.lock:
            log = {
                "connections": [{"path": c.path, "authorization": c.authorization,
                                 "open": c.open, "tls": c.tls} for c in state.conns],
                "messages": list(state.messages),
                "pings": state.pings,
                "refused": state.refused,
            }
        handler.send(200, json.dumps(log))
        return True
    if method != "POST":
        return False
    if path == "/_fake/telemetry/config":
        with state.lock:
            if "silent" in payload:
                state.silent = bool(payload["silent"])
            if "requireAuth" in payload:
                state.require_auth = bool(payload["requireAuth"])
        handler.send(200, {"ok": True})
        return True
    if path == "/_fake/telemetry/send":
        data = bytes(payload.get("bytes", []))
        with state.lock:
            conns = [c for c in state.conns if c.open]
        sent = 0
        for c in conns:
            try:
                c.send_frame(0x2, data)
                sent += 1
            except OSError:
                pass
        handler.send(200, {"ok": True, "sent": sent})
        return True
    if path == "/_fake/telemetry/drop":
        with state.lock:
            conns = [c for c in state.conns if c.open]
        for c in conns:
            c.close()
        handler.send(200, {"ok": True, "dropped": len(conns)})
        return True
    return False
