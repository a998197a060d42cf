#!/usr/bin/env python3
"""Checks the fake cluster itself over real sockets: the KV bootstrap steps
(HELLO, error map, SASL PLAIN and SCRAM, bucket selection, configuration),
vbucket ownership, documents and fault switches. Exit status 0 on success."""

import base64
import hashlib
import hmac
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kvservice as kv  # noqa: E402


class Conn:
    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=10)
        self.opaque = 0

    def request(self, opcode, key=b"", value=b"", extras=b"", vbucket=0):
        self.opaque += 1
        body = extras + key + value
        header = bytes([0x80, opcode]) + struct.pack(">H", len(key)) + bytes([len(extras), 0])
        header += struct.pack(">HIIQ", vbucket, len(body), self.opaque, 0)
        self.sock.sendall(header + body)
        return self.response()

    def response(self):
        status, _, value, datatype, magic = self.response_with_extras()
        return status, value, datatype, magic

    def response_with_extras(self):
        h = kv.read_exact(self.sock, 24)
        magic = h[0]
        frames_len, key_len = (h[2], h[3]) if magic == 0x18 else (0, struct.unpack(">H", h[2:4])[0])
        status, body_len = struct.unpack(">HI", h[6:12])
        body = kv.read_exact(self.sock, body_len)
        extras_len = h[4]
        extras = body[frames_len:frames_len + extras_len]
        return status, extras, body[frames_len + extras_len + key_len:], h[5], magic


def reconnect(port, host, failure):
    """A connection to a node that is down now, once it listens again
    (bounded: `failure` after 20 s)."""
    deadline = time.monotonic() + 20
    while True:
        try:
            return Conn(port, host)
        except OSError:
            assert time.monotonic() < deadline, failure
            time.sleep(0.05)


def meta(conn, key, vb):
    """The extras of a GET_META reply with the datatype byte asked for."""
    conn.opaque += 1
    header = bytes([0x80, kv.GET_META]) + struct.pack(">H", len(key)) + bytes([1, 0])
    header += struct.pack(">HIIQ", vb, len(key) + 1, conn.opaque, 0)
    conn.sock.sendall(header + b"\x02" + key)
    status, extras, _, _, _ = conn.response_with_extras()
    assert status == 0 and len(extras) == 21, (status, extras)
    return extras


def scram(conn, mech, user, password):
    hash_fn = kv.SCRAM_HASHES[mech]
    cnonce = base64.b64encode(os.urandom(6)).decode()
    bare = "n=%s,r=%s" % (user, cnonce)
    status, server_first, _, _ = conn.request(kv.SASL_AUTH, mech.encode(), ("n,," + bare).encode())
    assert status == kv.AUTH_CONTINUE, status
    fields = dict(f.split("=", 1) for f in server_first.decode().split(","))
    assert fields["r"].startswith(cnonce)
    salted = hashlib.pbkdf2_hmac(hash_fn().name, password.encode(), base64.b64decode(fields["s"]), int(fields["i"]))
    without_proof = "c=biws,r=" + fields["r"]
    auth = (bare + "," + server_first.decode() + "," + without_proof).encode()
    client_key = hmac.new(salted, b"Client Key", hash_fn).digest()
    sig = hmac.new(hash_fn(client_key).digest(), auth, hash_fn).digest()
    proof = base64.b64encode(bytes(a ^ b for a, b in zip(client_key, sig))).decode()
    status, final, _, _ = conn.request(kv.SASL_STEP, mech.encode(), (without_proof + ",p=" + proof).encode())
    if status != 0:
        return False
    server_sig = hmac.new(hmac.new(salted, b"Server Key", hash_fn).digest(), auth, hash_fn).digest()
    assert final.decode() == "v=" + base64.b64encode(server_sig).decode()
    return True


def revrpc_selftest(rest):
    """The reverse-RPC peer: credentials, the turned connection, calls."""
    def post(path, payload):
        r = urllib.request.Request("http://127.0.0.1:%d%s" % (rest, path), method="POST",
                                   data=json.dumps(payload).encode())
        try:
            with urllib.request.urlopen(r) as resp:
                return resp.status, json.loads(resp.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def rpcconnect(user, password, path="/rev-hdauth"):
        sock = socket.create_connection(("127.0.0.1", rest), timeout=10)
        auth = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        sock.sendall(("RPCCONNECT %s HTTP/1.1\r\nHost: x\r\nAuthorization: Basic %s\r\n\r\n"
                      % (path, auth)).encode())
        return sock, sock.makefile("rb")

    post("/_fake/revrpc/config", {"user": "@cm", "password": "pw"})
    sock, f = rpcconnect("@cm", "bad")
    assert f.readline().startswith(b"HTTP/1.1 401"), "bad credentials must be refused"
    sock.close()
    sock, f = rpcconnect("@cm", "pw", "/rev-hdauth/test")
    assert f.readline().startswith(b"HTTP/1.1 200")
    sock.close()
    post("/_fake/revrpc/script", {"responses": [{"status": 400, "body": "Version is not supported"}]})
    sock, f = rpcconnect("@cm", "pw")
    assert f.readline().startswith(b"HTTP/1.1 400")
    sock.close()

    sock, f = rpcconnect("@cm", "pw")
    assert f.readline() == b"HTTP/1.1 200 OK\r\n" and f.readline() == b"\r\n"
    assert post("/_fake/revrpc/wait", {"connections": 1})[0] == 200
    import threading
    result = {}
    t = threading.Thread(target=lambda: result.update(
        call=post("/_fake/revrpc/call", {"method": "AuthCacheSvc.Heartbeat", "params": [{}]})))
    t.start()
    call = json.JSONDecoder().raw_decode(f.read1(65536).decode())[0]
    assert call["method"] == "AuthCacheSvc.Heartbeat" and call["params"] == [{}], call
    sock.sendall(json.dumps({"id": call["id"], "result": {}, "error": None}).encode() + b"\n")
    t.join(10)
    assert result["call"] == (200, {"id": call["id"], "result": {}, "error": None}), result
    log = json.loads(urllib.request.urlopen("http://127.0.0.1:%d/_fake/revrpc/log" % rest).read())
    assert [e["status"] for e in log] == [401, 200, 400, 200], log
    post("/_fake/revrpc/disconnect", {})
    assert f.read() == b""
    sock.close()

    # Verification endpoints, answered from the "auth" object.
    post("/_fake/auth", {"special": {"user": "@cm", "password": "sp"},
                         "users": {"alice": {"password": "apw", "domain": "local",
                                             "permissions": ["p!read"]}}})

    def hdauth(method, path, user, password):
        auth = "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        r = urllib.request.Request("http://127.0.0.1:%d%s" % (rest, path), method=method,
                                   data=b"" if method == "POST" else None,
                                   headers={"Authorization": auth})
        try:
            with urllib.request.urlopen(r) as resp:
                return resp.status, resp.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    status, body = hdauth("POST", "/_hdauth/checkAuth", "alice", "apw")
    assert status == 200 and json.loads(body) == {"user": "alice", "domain": "local", "extras": ""}
    assert hdauth("POST", "/_hdauth/checkAuth", "alice", "bad")[0] == 401
    q = "/_hdauth/checkPermission?user=alice&domain=local&permission="
    assert hdauth("GET", q + "p!read", "@cm", "sp")[0] == 200
    assert hdauth("GET", q + "p!write", "@cm", "sp")[0] == 401
    assert hdauth("GET", q + "p!read", "@cm", "wrong")[0] == 403


def main():
    config = {
        "uuid": "u1", "rev": 1, "users": {"admin": {"password": "secret"}},
        "nodes": [{"hostname": "127.0.0.1", "thisNode": True, "services": {"mgmt": 0}}],
        "buckets": [{"name": "default", "numVBuckets": 64}],
        "kv": {"bucket": "default", "numVBuckets": 64, "compressConfig": True,
               "nodes": [{"host": "127.0.0.1"}, {"host": "127.0.0.2"}]},
    }
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(config, f)
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fakecluster.py"), "--config", f.name],
                            stdout=subprocess.PIPE, text=True)
    try:
        ports = json.loads(proc.stdout.readline())
        rest, kv_ports = ports["rest"], ports["kv"]

        c = Conn(kv_ports[0])
        status, value, _, _ = c.request(kv.HELLO, b"selftest", struct.pack(">HHH", 0x0A, 0x0F, 0x12))
        assert status == 0 and len(value) == 6, (status, value)
        status, value, _, magic = c.request(kv.GET_ERROR_MAP, value=struct.pack(">H", 2))
        assert status == 0 and json.loads(value)["version"] == 2 and magic == 0x18
        status, value, _, _ = c.request(kv.SASL_LIST)
        assert b"SCRAM-SHA512" in value and b"PLAIN" in value
        assert c.request(kv.SELECT_BUCKET, b"default")[0] == kv.ACCESS_ERROR  # not yet authenticated
        assert not scram(c, "SCRAM-SHA256", "admin", "wrong")
        assert scram(c, "SCRAM-SHA512", "admin", "secret")
        assert c.request(kv.SELECT_BUCKET, b"nope")[0] == kv.KEY_NOT_FOUND
        assert c.request(kv.SELECT_BUCKET, b"default")[0] == 0
        status, value, datatype, _ = c.request(kv.GET_CLUSTER_CONFIG)
        assert status == 0 and datatype & 0x02  # snappy, since 0x0a was granted

        # Find a key owned by node 0 and one owned by node 1.
        keys = {}
        for i in range(200):
            k = b"key%d" % i
            keys.setdefault(kv.vbucket_of(k, 64) % 2, k)
        k0, k1 = keys[0], keys[1]
        prefix = b"\x00"  # default collection, since 0x12 was granted
        vb0 = kv.vbucket_of(k0, 64)
        assert c.request(kv.SET, prefix + k0, b"v0", struct.pack(">II", 0, 0), vb0)[0] == 0
        status, value, _, _ = c.request(kv.GET, prefix + k0, vbucket=vb0)
        assert status == 0 and value == b"v0"
        status, value, datatype, _ = c.request(kv.GET, prefix + k1, vbucket=kv.vbucket_of(k1, 64))
        assert status == kv.NOT_MY_VBUCKET and datatype & 0x02
        assert json.loads(kv.unsnappy(value))["vBucketServerMap"]["serverList"][1].startswith("127.0.0.2:")

        p = Conn(kv_ports[1], "127.0.0.2")
        assert p.request(kv.SASL_AUTH, b"PLAIN", b"\x00admin\x00secret")[0] == 0
        assert p.request(kv.SASL_AUTH, b"PLAIN", b"\x00admin\x00bad")[0] == kv.AUTH_ERROR

        def control(path, payload):
            r = urllib.request.Request("http://127.0.0.1:%d%s" % (rest, path), method="POST",
                                       data=json.dumps(payload).encode())
            urllib.request.urlopen(r).read()

        control("/_fake/kv/faults", {"faults": [{"opcode": kv.NOOP, "action": "status", "status": 0x4242}]})
        assert p.request(kv.NOOP)[0] == 0x4242
        assert p.request(kv.NOOP)[0] == 0
        control("/_fake/kv/faults", {"faults": [{"opcode": kv.NOOP, "node": 1, "action": "status",
                                                 "status": 0x4343}]})
        assert c.request(kv.NOOP)[0] == 0  # node 0: not for it
        assert p.request(kv.NOOP)[0] == 0x4343
        log = json.loads(urllib.request.urlopen("http://127.0.0.1:%d/_fake/kv/log" % rest).read())
        assert [e["opcode"] for e in log[:3]] == [kv.HELLO, kv.GET_ERROR_MAP, kv.SASL_LIST]

        # Query: rows streamed in chunks, then the metadata; scripted errors.
        auth = "Basic " + base64.b64encode(b"admin:secret").decode()

        def query(body):
            r = urllib.request.Request("http://127.0.0.1:%d/query/service" % ports["query"], method="POST",
                                       data=json.dumps(body).encode(), headers={"Authorization": auth})
            try:
                with urllib.request.urlopen(r) as resp:
                    return resp.status, json.loads(resp.read())
            except urllib.error.HTTPError as e:
                return e.code, json.loads(e.read())

        control("/_fake/query/results", {"contains": "FROM awr", "rows": [{"a": 1}, {"b": "x"}]})
        status, doc = query({"statement": "SELECT * FROM awr", "client_context_id": "ctx1"})
        assert status == 200 and doc["results"] == [{"a": 1}, {"b": "x"}], doc
        assert doc["clientContextID"] == "ctx1" and doc["metrics"]["resultCount"] == 2
        control("/_fake/query/script", {"responses": [{"status": 500, "errors": [{"code": 5000, "msg": "Index idx not found."}]}]})
        status, doc = query({"statement": "SELECT 1"})
        assert status == 500 and doc["errors"][0]["code"] == 5000
        status, doc = query({"statement": "PREPARE SELECT * FROM awr"})
        name = doc["results"][0]["name"]
        status, doc = query({"prepared": name})
        assert doc["results"] == [{"a": 1}, {"b": "x"}]

        # Replicas: node 1 holds the second copy of node 0's vbuckets and
        # answers GET_REPLICA for them, never the active node.
        replicated = dict(config["kv"], numReplicas=1, replicaLag={"1": 1})
        control("/_fake/kv/config", replicated)
        assert p.request(kv.SELECT_BUCKET, b"default")[0] == 0
        status, value, _, _ = p.request(kv.GET_REPLICA, k0, vbucket=vb0)
        assert status == 0 and value == b"v0", (status, value)
        assert c.request(kv.GET_REPLICA, prefix + k0, vbucket=vb0)[0] == kv.NOT_MY_VBUCKET
        status, value, _, _ = c.request(kv.GET_CLUSTER_CONFIG)
        vb_map = json.loads(kv.unsnappy(value))["vBucketServerMap"]
        assert vb_map["numReplicas"] == 1 and vb_map["vBucketMap"][vb0] == [0, 1]
        # Per-vbucket seqnos: the lagging replica reports one less.
        assert c.request(kv.SET, prefix + k0, b"v1", struct.pack(">II", 0, 30), vb0)[0] == 0
        seqnos = []
        for conn in (c, p):
            status, value, _, _ = conn.request(kv.OBSERVE_SEQNO, value=struct.pack(">Q", 0), vbucket=vb0)
            assert status == 0 and value[0] == 0
            seqnos.append(struct.unpack(">QQ", value[11:27]))
        assert seqnos[0] == (2, 2) and seqnos[1] == (1, 1), seqnos
        # GET_META: 21 bytes of extras with the absolute expiry and seqno.
        deleted, flags, expiry, seqno = struct.unpack(">IIIQ", meta(c, prefix + k0, vb0)[:20])
        assert deleted == 0 and seqno == 2 and expiry > 1_000_000_000, (deleted, expiry, seqno)
        assert c.request(kv.DELETE, prefix + k0, vbucket=vb0)[0] == 0
        assert struct.unpack(">I", meta(c, prefix + k0, vb0)[:4])[0] == 1  # a tombstone
        # "downSeconds": the write lands, its reply is lost with the
        # connection, and the node answers again on its old port later.
        vb1 = kv.vbucket_of(k1, 64)
        control("/_fake/kv/faults", {"faults": [{"opcode": kv.SET, "node": 1, "action": "dropreply",
                                                 "downSeconds": 1}]})
        try:
            p.request(kv.SET, k1, b"landed", struct.pack(">II", 0, 0), vb1)
            raise AssertionError("the dropped reply came")
        except OSError:
            pass
        try:
            Conn(kv_ports[1], "127.0.0.2")
            raise AssertionError("the dead node accepted a connection")
        except OSError:
            pass
        p = reconnect(kv_ports[1], "127.0.0.2", "the node never came back")
        assert p.request(kv.SELECT_BUCKET, b"default")[0] == 0
        status, value, _, _ = p.request(kv.GET, k1, vbucket=vb1)
        assert status == 0 and value == b"landed", (status, value)
        # A node that goes down while the map shrinks still comes back on
        # its old port once its down time is over.
        control("/_fake/kv/faults", {"faults": [{"opcode": kv.NOOP, "node": 1, "action": "status",
                                                 "status": 0, "downSeconds": 3}]})
        try:
            p.request(kv.NOOP)
        except OSError:
            pass
        deadline = time.monotonic() + 20
        while True:
            try:
                Conn(kv_ports[1], "127.0.0.2").sock.close()
            except OSError:
                break
            assert time.monotonic() < deadline, "the node never went down"
            time.sleep(0.01)
        control("/_fake/kv/config", dict(config["kv"], nodes=config["kv"]["nodes"][:1]))
        p = reconnect(kv_ports[1], "127.0.0.2", "the node never came back after the map shrank")
        assert p.request(kv.NOOP)[0] == 0
        control("/_fake/kv/config", config["kv"])
        assert p.request(kv.SELECT_BUCKET, b"default")[0] == 0
        status, value, _, _ = p.request(kv.GET, k1, vbucket=vb1)
        assert status == 0 and value == b"landed", (status, value)
        control("/_fake/kv/config", dict(config["kv"], ketama=True))
        status, value, _, _ = c.request(kv.GET_CLUSTER_CONFIG)
        ketama = json.loads(kv.unsnappy(value))
        assert ketama["nodeLocator"] == "ketama" and "vBucketServerMap" not in ketama

        revrpc_selftest(rest)

        # The literal-only snappy block decodes by the format's rules.
        for size in (0, 1, 59, 60, 255, 256, 70000):
            data = os.urandom(size)
            assert kv.unsnappy(kv.snappy_literal(data)) == data
        # Blocks as the snappy library writes them, with back-references,
        # decode to their input; broken ones are refused.
        vectors = [
            (b"abc" * 10, "1e086162636a0300"),
            (b"x" * 100 + b'{"k":"v"}' + b"x" * 100,
             "d1010078fe01008a0100207b226b223a2276227dfe6c008a6c000078"),
            ("".join("row %d;" % (i % 13) for i in range(300)).encode(),
             "cd0e14726f7720303b010600310506003205060033050600340506003505060036050600370506003805"
             "060039050600310d3d093e0031093f0d1405210912" + "fe5100" * 27 + "965100"),
        ]
        for plain, block in vectors:
            block = bytes.fromhex(block)
            assert kv.unsnappy(block) == plain, plain[:20]
            for broken in (block[:-1], block[:1], b"\x05\x09\x01"):
                try:
                    kv.unsnappy(broken)
                    raise AssertionError("a broken block decoded: %r" % broken)
                except ValueError:
                    pass
    finally:
        proc.terminate()
        proc.wait(10)
        os.unlink(f.name)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
