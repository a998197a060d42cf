#!/usr/bin/env python3
"""A small stand-in for a Halden cluster, for tests only.

It serves the cluster manager's REST surface that the tools read, on loopback
ports, from a JSON description of the cluster. Tests script failures through
a control API under /_fake/ and read back what the server saw.

Usage: fakecluster.py [--config FILE] [--host 127.0.0.1] [--port 0]
                      [--tls-cert CERT --tls-key KEY [--tls-port 0]
                       [--tls-client-ca CA]]
Prints one JSON line with the bound ports ({"rest": N, "rest_tls": M}) once
it is ready, then serves until SIGTERM or SIGINT. With --tls-client-ca the
TLS listener demands a client certificate signed by CA. With --kv-tls the KV
listeners speak TLS with the same certificate: the bucket configuration then
announces them as "kvSSL" too and the TLS REST listener as "mgmtSSL" and
"dqlSSL", and a node of the description with "kvSSL": 0 among its services
announces its KV listener as "kvSSL" in "/pools/default/nodeServices".

A node of the description with "listen": true gets a REST listener of its own
(same handlers, same state); its "mgmt" port points there and the ready line
lists those ports as "nodes": [N, ...] in description order.

Control API (no authentication; loopback only):
  POST /_fake/config   replace the cluster description (JSON body)
  POST /_fake/script   {"path": P, "method": "GET", "port": N, "responses":
                       [R, ...]} queues scripted answers for requests to P
                       (only those that arrive on listener port N, when
                       given); each R may hold "status", "headers", "body"
                       (text or JSON value), "delay" (seconds before
                       answering), "drop" (close the connection after the
                       headers and half the body), "close" (close without
                       answering), "pass" (answer as if unscripted, so that
                       a later request of the same path gets the next R)
  POST /_fake/auth     replace the description's "auth" object (the users
                       of the verification endpoints, see revrpcpeer.py)
  POST /_fake/reset    clear scripts and the request logs, the query service's too
  GET  /_fake/requests the request log: method, path, user, headers, body,
                       "port" (the listener's), "tls", "client_cn"

Health probes (Basic auth, any listener): GET /whoami answers the user, GET
/admin/ping (the query service's) answers {}.

Key-value service (when the description has a "kv" object, see kvservice.py):
  "kv": {"bucket": "default", "nodes": [{"host": "127.0.0.1"}, ...],
         "numVBuckets": 64, "users": {"user": "password"},
         "mechs": ["SCRAM-SHA512", ...], "iterations": 4096,
         "denyFeatures": [...], "kvcp": true, "compressConfig": false, "rev": 1,
         "collections": {"scope.collection": id, ...}, "manifestUid": 1,
         "noCollections": false,
         "clusterCapabilitiesVer": [1, 0], "clusterCapabilities": {"n1ql": [...]},
         "tokens": [...],  (bearer tokens that OAUTHBEARER accepts)
         "appTelemetryPath": "/_telemetry",  (also per node)
         "gcccp": false,  (true: connections without a bucket get the
                           cluster-level configuration)
         "numReplicas": 0,  (copy i of a vbucket lives on node owner + i;
                             nodes may carry "serverGroup")
         "replicaLag": {"1": n},  (replica 1 reports seqnos n behind)
         "persistLag": 0, "failovers": {"vb" or "vb/copy": [uuid, seqno]},
         "removeCapabilities": [...], "ketama": false,
         "rangeScanChunk": 2, "rangeScanSnappy": false,  (see rangescan.py)
         "announceServices": false,  (true: nodes announce the analytics,
                           search and views listeners)
         "queryNodes": 1}  (N > 1: nodes 1..N-1 announce query listeners of
                           their own, on their hosts, with their own
                           transaction tables)
  The ready line then also holds "kv": [port per node].
  POST /_fake/kv/faults  {"faults": [{"opcode": N, "action": "delay"|"close"|
                         "noreply"|"status"|"move"|"dropreply"|"raw"|"oversized",
                         "seconds": S, "length": N,
                         "status": N, "value": TEXT, "datatype": N, "count": N,
                         "node": I, "vbucket": V, "key": K, "to": J, "skip": N,
                         "writes": true, "downSeconds": S}]}:
                         one-shot faults (on node I, vbucket V and key K only,
                         and with "writes" on mutations only, when given,
                         after N matching requests passed), first
                         match wins; "move" hands the vbucket to node J
                         ("vbOwners" of the description) and answers
                         not-my-vbucket with the new map; "dropreply" applies
                         the request and sends no reply; "raw" sends the bytes
                         of "hex" in place of the reply; "oversized" sends
                         only a reply header claiming a body of N bytes; with
                         "downSeconds" the node then dies (listener and live
                         connections) and starts again on its old port S
                         seconds later
  POST /_fake/kv/config  replace the "kv" description (ports stay)
  POST /_fake/kv/push    {"rev": N, "revEpoch": E}: sets the configuration's
                         revision (both optional), then sends a cluster-map
                         change notice (magic 0x82) to every connection that
                         negotiated them; answers {"sent": count}
  POST /_fake/kv/node    {"node": I, "running": false|true}: kills node I
                         (listener and live connections) or starts it again
                         on its old port
  GET  /_fake/kv/log     the requests the KV listeners saw, in order (sub-
                         document requests also with "docflags" and "specs")
  GET  /_fake/kv/doc?cid=N&key=K  one stored document or tombstone: "body",
                         "flags", "cas", "deleted", "xattrs" (binary values as
                         {"hex": ...}); 404 when there is neither
  POST /_fake/kv/clock   {"advanceMs": N}: moves the clock behind CAS values
                         and "$vbucket.HLC" (CAS values never fall)
  POST /_fake/kv/drop    {"collection": "scope.collection"}: drops the
                         collection at run time with a new manifest uid
  GET  /pools/default/bs/B and /pools/default/bucketsStreaming/B (Basic auth):
                         the bucket configuration as a chunked stream, a new
                         document whenever its revision changes

Application-telemetry collector: websocket upgrades of paths under
/_telemetry on the REST listeners, scripted under /_fake/telemetry/ (see
telemetrypeer.py).

Reverse-RPC peer and the authentication client's verification endpoints:
  the RPCCONNECT request on the REST port, /_fake/revrpc/ and /_hdauth/
  (see revrpcpeer.py).

Report statements: with an "awr" object in the description (see
awrstatements.py), the nine report statements are evaluated over its snapshot
documents.

Query service (always on its own listener; the ready line holds "query"; the
nodes' "dql" port points at it unless the description sets one):
  POST /query/service        Basic auth as for REST; see queryservice.py
  POST /_fake/query/script   {"responses": [A, ...]}: answers for the next
                             requests; A may hold "status", "rows", "errors",
                             "pause" (seconds inside each row), "prepared",
                             "cut_after_rows", "close_before_headers",
                             "stall" (seconds, then close), "redirect" (URL),
                             "meta" (members merged into the metadata),
                             "body" (a whole answer instead; a text is
                             sent as it is)
  POST /_fake/query/results  {"contains": TEXT, "rows": [...]}: canned rows
  POST /_fake/query/indexes  {"buildListings": N, "legacyCodes": bool}: see
                             indexservice.py
  GET  /_fake/query/requests the request bodies received

Analytics, search and views services: see httpservices.py.
Users, groups, roles and password changes: see rbacservice.py.
Eventing functions: see eventingservice.py.

Management (buckets, scopes and collections, design-document listing): see
mgmtservice.py; POST /_fake/mgmt {"olderManifest": bool} switches the scope
listing's form. SQL++ index statements and their system:indexes listings:
see indexservice.py.
"""

import argparse
import os
import base64
import copy
import json
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvservice  # noqa: E402
import eventingservice  # noqa: E402
import httpservices  # noqa: E402
import indexservice  # noqa: E402
import mgmtservice  # noqa: E402
import awrstatements  # noqa: E402
import queryservice  # noqa: E402
import rbacservice  # noqa: E402
import revrpcpeer  # noqa: E402
import telemetrypeer  # noqa: E402

DEFAULT_CONFIG = {
    "uuid": "7c6a1d0e3b2f4a5d9e8f7a6b5c4d3e2f",
    "isDeveloperPreview": False,
    "uninitialized": False,
    "clusterName": "fake-cluster",
    "rev": 1,
    "users": {"Administrator": {"password": "password"}},
    "nodes": [
        {
            "hostname": "127.0.0.1",
            "thisNode": True,
            "version": "7.6.2-3721-enterprise",
            "os": "x86_64-pc-linux-gnu",
            "services": {"mgmt": 0, "kv": 11210},
        }
    ],
    "buckets": [{"name": "default", "numVBuckets": 1024}],
}


def compact(value):
    return json.dumps(value, separators=(",", ":"))


class State:
    """Everything the handlers share; guarded by `lock`."""

    def __init__(self, config):
        self.lock = threading.Lock()
        self.config = config
        self.scripts = {}  # (method, path, port or None) -> list of responses
        self.requests = []
        self.rest_port = 0
        self.rest_tls_port = 0
        self.node_ports = []  # per description node: its own listener's port, or 0
        self.kv = None  # kvservice.KVState when the cluster has a KV service
        self.kv_nodes = None  # kvservice.Nodes, likewise
        self.query = queryservice.QueryState()
        self.query_port = 0
        self.revrpc = revrpcpeer.RevRPCState()
        self.telemetry = telemetrypeer.TelemetryState()
        self.services = httpservices.ServicesState()
        self.mgmt = mgmtservice.MgmtState()
        self.rbac = rbacservice.RbacState()
        self.eventing = eventingservice.EventingState()
        self.mgmt.seed_buckets(config)

    def next_scripted(self, method, path, port):
        with self.lock:
            for key in ((method, path, port), (method, path, None)):
                queue = self.scripts.get(key)
                if queue:
                    return queue.pop(0)
        return None


def node_services(state, config):
    """The "/pools/default/nodeServices" document."""
    nodes = []
    for i, n in enumerate(config["nodes"]):
        services = dict(n.get("services", {}))
        if n.get("listen") and i < len(state.node_ports):
            services["mgmt"] = state.node_ports[i]
        elif services.get("mgmt", 1) == 0:
            services["mgmt"] = state.rest_port
        if state.rest_tls_port and services.get("mgmtSSL", 1) == 0:
            services["mgmtSSL"] = state.rest_tls_port
        if "dql" not in services and state.query_port:
            services["dql"] = state.query_port
        if state.kv is not None and "kv" in services and i < len(state.kv.ports):
            services["kv"] = state.kv.ports[i]  # the KV service's own listener
        if state.kv is not None and state.kv.tls and services.get("kvSSL", 1) == 0 \
                and i < len(state.kv.ports):
            services["kvSSL"] = state.kv.ports[i]
        entry = {"services": services, "thisNode": bool(n.get("thisNode", False))}
        if "hostname" in n:
            entry["hostname"] = n["hostname"]
        if "alternateAddresses" in n:
            entry["alternateAddresses"] = n["alternateAddresses"]
        nodes.append(entry)
    return {"rev": config.get("rev", 1), "nodesExt": nodes}


def service_ports(state):
    """The analytics, search and views listeners as nodes announce them."""
    key = {"analytics": "hdas", "search": "fts", "views": "capi", "eventing": "eventingAdminPort"}
    return {key[name]: port for port, name in state.services.ports.items()}


def pools(config):
    if config.get("uninitialized"):
        # What a node that was never set up answers.
        return {"isAdminCreds": False, "isEnterprise": True, "uuid": [], "pools": []}
    return {
        "isAdminCreds": True,
        "isEnterprise": True,
        "uuid": config["uuid"],
        "isDeveloperPreview": config.get("isDeveloperPreview", False),
        "pools": [{"name": "default", "uri": "/pools/default"}],
    }


def pools_default(config):
    return {
        "name": "default",
        "clusterName": config.get("clusterName", ""),
        "nodes": [
            {
                "hostname": "%s:%d" % (n.get("hostname", "127.0.0.1"), 8091),
                "version": n.get("version", ""),
                "os": n.get("os", ""),
                "status": "healthy",
            }
            for n in config["nodes"]
        ],
    }


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fakecluster/1"

    def log_message(self, fmt, *args):  # quiet: tests read /_fake/requests
        pass

    @property
    def state(self):
        return self.server.state

    def user(self):
        header = self.headers.get("Authorization", "")
        if not header.startswith("Basic "):
            return None, None
        try:
            user, _, password = base64.b64decode(header[6:]).decode().partition(":")
        except Exception:
            return None, None
        return user, password

    def body(self):
        # Read once, first thing, so that a refused request leaves no bytes
        # behind on a kept-alive connection.
        if getattr(self, "_body_read", None) is None:
            self._body_read = self._read_body()
        return self._body_read

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(length) if length else b""

    def send(self, status, body=b"", headers=None, content_type="application/json"):
        if not isinstance(body, (bytes, bytearray)):
            # Compact, as the cluster manager writes it: clients look for
            # exact byte sequences such as "uuid":[].
            body = body.encode() if isinstance(body, str) else compact(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, str(v))
        self.end_headers()
        self.wfile.write(body)

    def scripted(self, r):
        if r.get("delay"):
            time.sleep(float(r["delay"]))
        if r.get("close"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        body = r.get("body", "")
        if not isinstance(body, str):
            body = compact(body)
        data = body.encode()
        if r.get("drop"):
            self.send_response(int(r.get("status", 200)))
            self.send_header("Content-Length", str(len(data) + 64))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.send(int(r.get("status", 200)), data, r.get("headers"))

    def handle_control(self, method):
        st = self.state
        peers = (("/_fake/revrpc/", revrpcpeer, st.revrpc),
                 ("/_fake/telemetry/", telemetrypeer, st.telemetry),
                 ("/_fake/services/", httpservices, st.services),
                 ("/_fake/eventing/", eventingservice, st.eventing))
        for prefix, peer, peer_state in peers:
            if not self.path.startswith(prefix):
                continue
            payload = {}
            if method == "POST":
                try:
                    payload = json.loads(self.body() or b"{}")
                except ValueError as e:
                    return self.send(400, {"error": str(e)})
            if not peer.control(self, peer_state, method, self.path, payload):
                self.send(404, {"error": "unknown control path"})
            return
        if self.path == "/_fake/mgmt":
            payload = json.loads(self.body() or b"{}") if method == "POST" else {}
            if not mgmtservice.control(self, st, method, self.path, payload):
                self.send(405, {"error": "method not allowed"})
            return
        if method == "GET" and self.path == "/_fake/requests":
            with st.lock:
                return self.send(200, st.requests)
        if method == "GET" and self.path == "/_fake/query/requests":
            with st.query.lock:
                return self.send(200, st.query.requests)
        if method == "GET" and self.path == "/_fake/kv/log":
            if st.kv is None:
                return self.send(404, {"error": "no KV service"})
            with st.kv.lock:
                return self.send(200, st.kv.log)
        if method == "GET" and self.path.startswith("/_fake/kv/doc?"):
            if st.kv is None:
                return self.send(404, {"error": "no KV service"})
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            doc_id = (int(query.get("cid", ["0"])[0]), query.get("key", [""])[0].encode("latin-1"))
            with st.kv.lock:
                found = kvservice.stored_document(st.kv, doc_id)
            return self.send(200 if found else 404, found or {"error": "no such document"})
        if method != "POST":
            return self.send(405, {"error": "method not allowed"})
        try:
            payload = json.loads(self.body() or b"{}")
        except ValueError as e:
            return self.send(400, {"error": str(e)})
        if self.path.startswith("/_fake/query/"):
            with st.query.lock:
                if self.path == "/_fake/query/script":
                    st.query.scripts.extend(payload.get("responses", []))
                elif self.path == "/_fake/query/results":
                    st.query.canned.append((payload["contains"], payload.get("rows", [])))
                elif self.path == "/_fake/query/indexes":
                    st.query.indexes.configure(payload)
                else:
                    return self.send(404, {"error": "unknown control path"})
            return self.send(200, {"ok": True})
        if self.path.startswith("/_fake/kv/"):
            if st.kv is None:
                return self.send(404, {"error": "no KV service"})
            if self.path == "/_fake/kv/push":
                with st.kv.lock:
                    for k in ("rev", "revEpoch"):
                        if k in payload:
                            st.kv.config[k] = int(payload[k])
                    rev = int(st.kv.config.get("rev", 1))
                    epoch = int(st.kv.config.get("revEpoch", 0))
                sent = kvservice.push(st.kv_nodes.running(), epoch, rev)
                return self.send(200, {"ok": True, "sent": sent})
            if self.path == "/_fake/kv/node":
                st.kv_nodes.set_running(int(payload["node"]), bool(payload.get("running")))
                return self.send(200, {"ok": True})
            if self.path == "/_fake/kv/clock":
                with st.kv.lock:
                    st.kv.clock_offset_ns += int(payload.get("advanceMs", 0)) * 1_000_000
                    now = st.kv.now_ns()
                return self.send(200, {"ok": True, "nowNs": now})
            with st.kv.lock:
                if self.path == "/_fake/kv/drop":
                    cols = st.kv.config.get("collections", {})
                    if payload.get("collection") not in cols:
                        return self.send(404, {"error": "no such collection"})
                    del cols[payload["collection"]]
                    st.kv.config["manifestUid"] = int(st.kv.config.get("manifestUid", 1)) + 1
                elif self.path == "/_fake/kv/faults":
                    st.kv.faults.extend(payload.get("faults", []))
                elif self.path == "/_fake/kv/config":
                    st.kv.config = payload
                    st.mgmt.seed_kv(payload)
                else:
                    return self.send(404, {"error": "unknown control path"})
            return self.send(200, {"ok": True})
        with st.lock:
            if self.path == "/_fake/config":
                st.config = payload
                st.mgmt.seed_buckets(payload)
            elif self.path == "/_fake/auth":
                st.config = dict(st.config, auth=payload)
            elif self.path == "/_fake/script":
                key = (payload.get("method", "GET"), payload["path"], payload.get("port"))
                st.scripts.setdefault(key, []).extend(payload.get("responses", []))
            elif self.path == "/_fake/reset":
                st.scripts.clear()
                st.requests.clear()
                st.services.reset()
                with st.query.lock:
                    st.query.scripts.clear()
                    st.query.canned.clear()
                    st.query.prepared.clear()
                    st.query.requests.clear()
                    st.query.indexes.reset()
                st.mgmt.reset(st.kv)
                st.rbac.reset()
                st.eventing.reset()
            else:
                return self.send(404, {"error": "unknown control path"})
        self.send(200, {"ok": True})

    def dispatch(self, method):
        self._body_read = None
        self.body()
        path = self.path.split("?", 1)[0]
        if path.startswith("/_fake/"):
            return self.handle_control(method)
        st = self.state
        user, password = self.user()
        port = self.server.server_address[1]
        tls = isinstance(self.connection, ssl.SSLSocket)
        client_cn = None
        if tls:
            peer = self.connection.getpeercert() or {}
            for rdn in peer.get("subject", ()):
                for k, v in rdn:
                    if k == "commonName":
                        client_cn = v
        body = self.body() if method in ("POST", "PUT", "PATCH") else b""
        with st.lock:
            st.requests.append(
                {
                    "method": method,
                    "path": self.path,
                    "user": user,
                    "port": port,
                    "tls": tls,
                    "client_cn": client_cn,
                    "headers": {k: v for k, v in self.headers.items()},
                    "body": body.decode(errors="replace"),
                }
            )
            # Read in place: the description is replaced whole, never changed
            # inside, so a request keeps the one it began with.
            config = st.config
        scripted = st.next_scripted(method, path, port)
        if scripted is not None and not scripted.get("pass"):
            return self.scripted(scripted)

        if method == "GET" and telemetrypeer.is_upgrade(self):
            return telemetrypeer.handle(self, st.telemetry, config.get("users", {}))
        if path.startswith("/_hdauth/"):
            return revrpcpeer.handle_auth(self, config.get("auth", {}), method, path, self.body())

        service = st.services.service_of(port)
        if service:
            # The data services know the cluster's users and the bucket's.
            users = {u: a.get("password") for u, a in config.get("users", {}).items()}
            if st.kv is not None:
                with st.kv.lock:
                    users.update(st.kv.config.get("users", {}))
            if user is None or users.get(user) != password:
                return self.send(401, b"", content_type="text/plain")
            if service == "eventing":
                return eventingservice.handle(self, st.eventing, method, self.path, self.body())
            return httpservices.handle(self, st.services, service, method, self.path, self.body())
        account = config.get("users", {}).get(user or "")
        if account is None and path == "/query/service" and st.kv is not None:
            # The query service knows the bucket's users too.
            with st.kv.lock:
                bucket_password = st.kv.config.get("users", {}).get(user or "")
            if bucket_password is not None:
                account = {"password": bucket_password}
        if account is None or account.get("password") != password:
            return self.send(401, b"", content_type="text/plain")
        if account.get("forbidden"):
            return self.send(
                403,
                {
                    "message": "Forbidden. User needs one of the following permissions",
                    "permissions": ["cluster.pools!read"],
                },
            )

        if path == "/query/service" and method == "POST":
            return queryservice.handle(self, st.query, self.body())
        for prefix in ("/pools/default/bs/", "/pools/default/bucketsStreaming/"):
            if method == "GET" and path.startswith(prefix) and st.kv is not None:
                return self.stream_bucket(path[len(prefix):])
        if rbacservice.handle(self, st, method, path, self.body(), user):
            return
        if mgmtservice.handle(self, st, method, path, self.body()):
            return
        if method != "GET":
            return self.send(404, {"error": "not found"})
        routes = {
            "/pools": lambda: pools(config),
            "/pools/default": lambda: pools_default(config),
            "/pools/default/nodeServices": lambda: node_services(st, config),
            "/whoami": lambda: {"id": user, "domain": "local", "roles": []},
            "/admin/ping": lambda: {},
        }
        if path not in routes:
            return self.send(404, "Not found.", content_type="text/plain")
        self.send(200, routes[path]())

    def stream_bucket(self, name):
        """The bucket's configuration, again whenever its revision changes,
        until the client goes away (or a minute has passed)."""
        kv = self.state.kv
        with kv.lock:
            bucket = kv.config.get("bucket", "default")
        if name != bucket:
            return self.send(404, "Requested resource not found.", content_type="text/plain")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        last = None
        deadline = time.monotonic() + 60
        self.close_connection = True
        try:
            while time.monotonic() < deadline:
                with kv.lock:
                    doc = kv.cluster_config(0)
                if (doc["revEpoch"], doc["rev"]) != last:
                    last = (doc["revEpoch"], doc["rev"])
                    data = (compact(doc) + "\n\n\n\n").encode()
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                    self.wfile.flush()
                time.sleep(0.02)
        except OSError:
            pass

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def do_PATCH(self):
        self.dispatch("PATCH")

    def do_RPCCONNECT(self):
        revrpcpeer.handle_rpcconnect(self, self.state.revrpc)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, state, tls_context=None):
        super().__init__(addr, Handler)
        self.state = state
        self.tls_context = tls_context

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.tls_context is not None:
            # The handshake runs lazily in the handler's thread, so a client
            # that never finishes it cannot stall the accept loop.
            sock = self.tls_context.wrap_socket(
                sock, server_side=True, do_handshake_on_connect=False
            )
        return sock, addr

    def handle_error(self, request, client_address):
        pass  # dropped connections and failed handshakes are part of the tests


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--config")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--tls-port", type=int, default=0)
    ap.add_argument("--tls-client-ca", help="demand client certificates signed by this CA")
    ap.add_argument("--kv-tls", action="store_true", help="serve KV over TLS with the same cert")
    args = ap.parse_args()

    config = copy.deepcopy(DEFAULT_CONFIG)
    if args.config:
        with open(args.config) as f:
            config = json.load(f)
    state = State(config)
    # The report statements are answered from the snapshot documents of the
    # description, read afresh for every statement.
    def evaluate(statement, body):
        with state.lock:
            awr = state.config.get("awr")
        return awrstatements.evaluate(statement, awr) if awr else None

    state.query.evaluator = evaluate

    servers = [Server((args.host, args.port), state)]
    state.rest_port = servers[0].server_address[1]
    servers.append(Server((args.host, 0), state))
    state.query_port = servers[1].server_address[1]
    for name in list(httpservices.ROWS) + ["eventing"]:
        servers.append(Server((args.host, 0), state))
        state.services.ports[servers[-1].server_address[1]] = name
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        if args.tls_client_ca:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(args.tls_client_ca)
        servers.append(Server((args.host, args.tls_port), state, ctx))
        state.rest_tls_port = servers[-1].server_address[1]

    for n in config.get("nodes", []):
        port = 0
        if n.get("listen"):
            servers.append(Server((args.host, 0), state))
            port = servers[-1].server_address[1]
        state.node_ports.append(port)

    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()

    ready = {"rest": state.rest_port, "rest_tls": state.rest_tls_port, "query": state.query_port}
    ready["services"] = {name: port for port, name in state.services.ports.items()}
    if any(state.node_ports):
        ready["nodes"] = state.node_ports
    if "kv" in config:
        # The KV service accepts the cluster's users unless it has its own.
        config["kv"].setdefault(
            "users", {u: a["password"] for u, a in config.get("users", {}).items()}
        )
        kv_tls = None
        announced = dict(service_ports(state) if config["kv"].get("announceServices") else {},
                         mgmt=state.rest_port, dql=state.query_port)
        if args.kv_tls and args.tls_cert:
            kv_tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            kv_tls.load_cert_chain(args.tls_cert, args.tls_key)
            # The TLS REST listener answers the query service's requests too.
            announced.update(mgmtSSL=state.rest_tls_port, dqlSSL=state.rest_tls_port)
        state.kv, state.kv_nodes = kvservice.start(config["kv"], announced, kv_tls)
        ready["kv"] = state.kv.ports
        for i, n in enumerate(config["kv"]["nodes"][1:int(config["kv"].get("queryNodes", 1))], 1):
            servers.append(Server((n["host"], 0), state))
            threading.Thread(target=servers[-1].serve_forever, daemon=True).start()
            state.kv.node_services[i] = {"dql": servers[-1].server_address[1]}
        state.mgmt.seed_kv(config["kv"])

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    print(json.dumps(ready), flush=True)
    stop.wait()
    for s in servers:
        s.server_close()  # the serving threads are daemons and end with the process


if __name__ == "__main__":
    main()
