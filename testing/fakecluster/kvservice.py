"""The fake cluster's key-value service: the memcached binary protocol with
the Halden extensions that the client's bootstrap and routing need.

One listener per node, each on its own loopback address (127.0.0.1,
127.0.0.2, ...), so that a vbucket map over several listeners looks like a
real multi-node cluster. Requests on one connection are answered in order.
"""

import base64
import hashlib
import hmac
import json
import os
import socket
import socketserver
import ssl
import struct
import threading
import time
import zlib

import rangescan
import subdoc

REQ, RES, REQ_FRAMES, RES_FRAMES = 0x80, 0x81, 0x08, 0x18

GET, SET, ADD, REPLACE, DELETE, NOOP = 0x00, 0x01, 0x02, 0x03, 0x04, 0x0A
INCR, DECR, APPEND, PREPEND, STAT, TOUCH, GAT = 0x05, 0x06, 0x0E, 0x0F, 0x10, 0x1C, 0x1D
GET_LOCKED, UNLOCK, GET_COLLECTIONS_MANIFEST, GET_COLLECTION_ID = 0x94, 0x95, 0xBA, 0xBB
SUBDOC_LOOKUP, SUBDOC_MUTATION = 0xD0, 0xD1
WRITES = (SET, ADD, REPLACE, DELETE, INCR, DECR, APPEND, PREPEND, TOUCH, 0xD1)
OBSERVE_SEQNO, OBSERVE = 0x91, 0x92
GET_REPLICA, GET_META = 0x83, 0xA0
DOCUMENT_COMMANDS = {GET, SET, ADD, REPLACE, DELETE, INCR, DECR, APPEND, PREPEND, TOUCH, GAT,
                     GET_LOCKED, UNLOCK, SUBDOC_LOOKUP, SUBDOC_MUTATION, GET_REPLICA, GET_META}
DOC_REPLICA_READ = 0x20
RELATIVE_EXPIRY_LIMIT = 30 * 24 * 3600  # smaller expiries count from now
HELLO, SASL_LIST, SASL_AUTH, SASL_STEP = 0x1F, 0x20, 0x21, 0x22
SELECT_BUCKET, GET_CLUSTER_CONFIG, GET_ERROR_MAP = 0x89, 0xB5, 0xFE

SUCCESS, KEY_NOT_FOUND, KEY_EXISTS, NOT_STORED = 0x00, 0x01, 0x02, 0x05
NOT_MY_VBUCKET, LOCKED, AUTH_ERROR, AUTH_CONTINUE = 0x07, 0x09, 0x20, 0x21
INVALID_ARGUMENTS, DATATYPE_SNAPPY = 0x04, 0x02
UNKNOWN_COLLECTION, UNKNOWN_SCOPE = 0x88, 0x8C
ACCESS_ERROR, UNKNOWN_COMMAND, NOT_SUPPORTED = 0x24, 0x81, 0x83

FEATURE_DURATIONS, FEATURE_COLLECTIONS, FEATURE_SNAPPY, FEATURE_SEQNO = 0x0F, 0x12, 0x0A, 0x04
FEATURE_CLUSTERMAP_NOTIF_BRIEF = 0x1F
SERVER_REQ, CLUSTERMAP_CHANGE_NOTIFICATION = 0x82, 0x01
VBUUID = 0x0000AB1E0000CAFE  # every vbucket's uuid in mutation tokens

COLLECTION_COMMANDS = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0E, 0x0F, 0x1C, 0x1D, 0x83,
    0x94, 0x95, 0xA0, 0xA2, 0xA8, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB,
    0xCC, 0xCD, 0xCE, 0xCF, 0xD0, 0xD1, 0xD2, 0x57, 0x59, 0x58,
}

SCRAM_HASHES = {
    "SCRAM-SHA1": hashlib.sha1,
    "SCRAM-SHA256": hashlib.sha256,
    "SCRAM-SHA512": hashlib.sha512,
}

ERROR_MAP = {
    "version": 2,
    "revision": 1,
    "errors": {
        "1": {"name": "KEY_ENOENT", "desc": "Not Found", "attrs": ["item-only"]},
        "7": {"name": "NOT_MY_VBUCKET", "desc": "Not my vbucket", "attrs": ["fetch-config", "invalid-input"]},
        "20": {"name": "AUTH_ERROR", "desc": "Auth failure", "attrs": ["auth", "conn-state-invalidated"]},
        "86": {"name": "ETMPFAIL", "desc": "Temporary failure", "attrs": ["temp", "retry-later"],
               "retry": {"strategy": "exponential", "interval": 10, "after": 10, "max-duration": 500, "ceil": 100}},
    },
}


def unsnappy(block):
    """Decodes a snappy block: a varint of the plain length, then literals and
    back-references (copies with 1-, 2- or 4-byte offsets). ValueError when the
    block is malformed."""
    n, shift, i = 0, 0, 0
    while True:
        if i >= len(block) or shift > 28:
            raise ValueError("bad snappy length")
        b = block[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    out = bytearray()
    while i < len(block):
        tag = block[i]
        i += 1
        kind = tag & 0x03
        if kind == 0:  # literal
            length = tag >> 2
            if length >= 60:
                extra = length - 59
                if i + extra > len(block):
                    raise ValueError("truncated snappy literal length")
                length = int.from_bytes(block[i:i + extra], "little")
                i += extra
            length += 1
            if i + length > len(block):
                raise ValueError("truncated snappy literal")
            out += block[i:i + length]
            i += length
            continue
        if kind == 1:
            length = ((tag >> 2) & 0x07) + 4
            width = 1
        else:
            length = (tag >> 2) + 1
            width = 2 if kind == 2 else 4
        if i + width > len(block):
            raise ValueError("truncated snappy copy")
        offset = int.from_bytes(block[i:i + width], "little")
        i += width
        if kind == 1:
            offset |= (tag >> 5) << 8
        if offset == 0 or offset > len(out):
            raise ValueError("bad snappy copy offset")
        for _ in range(length):  # the source may overlap what it writes
            out.append(out[-offset])
    if len(out) != n:
        raise ValueError("snappy length mismatch")
    return bytes(out)


def snappy_literal(data):
    """A valid snappy block made of literals only (no back-references)."""
    out = bytearray()
    n = len(data)
    while True:  # uncompressed length as a varint
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            break
    for start in range(0, len(data), 65536):
        chunk = data[start:start + 65536]
        length = len(chunk) - 1
        if length < 60:
            out.append(length << 2)
        elif length < 256:
            out += bytes([60 << 2, length])
        else:
            out += bytes([61 << 2]) + struct.pack("<H", length)
        out += chunk
    return bytes(out)


def is_json(value):
    try:
        json.loads(value)
        return True
    except ValueError:
        return False


def frame_ids(frames):
    """The ids of a request's flexible frames (ids and lengths below 15)."""
    ids, off = [], 0
    while off < len(frames):
        ids.append(frames[off] >> 4)
        off += 1 + (frames[off] & 0x0F)
    return ids


PRESERVE_EXPIRY_FRAME, DURABILITY_FRAME = 5, 1
DURABILITY_INVALID_LEVEL = 0xA0


def durability_level(frames):
    """The level byte of a request's durability frame, or None."""
    off = 0
    while off < len(frames):
        fid, flen = frames[off] >> 4, frames[off] & 0x0F
        if fid == DURABILITY_FRAME:
            return frames[off + 1] if flen >= 1 else 0
        off += 1 + flen
    return None


def _json_safe(node):
    if isinstance(node, bytes):
        return {"hex": node.hex()}
    if isinstance(node, dict):
        return {k: _json_safe(v) for k, v in node.items()}
    if isinstance(node, list):
        return [_json_safe(v) for v in node]
    return node


def stored_document(st, doc_id):
    """A document or tombstone with its extended attributes, for the
    control API; None when there is neither. REQUIRES: the state lock."""
    current = st.docs.get(doc_id)
    if current is None and doc_id not in st.tombstones:
        return None
    body, flags, cas = current if current else (b"", 0, st.tombstones[doc_id])
    return {"body": body.decode("latin-1"), "flags": flags, "cas": cas,
            "deleted": current is None, "xattrs": _json_safe(st.xattrs.get(doc_id, {}))}


def vbucket_of(key, num_vbuckets):
    return ((zlib.crc32(key) >> 16) & 0x7FFF) % num_vbuckets


def decode_uleb128(data):
    value, shift = 0, 0
    for i, b in enumerate(data[:5]):
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, i + 1
    raise ValueError("bad collection prefix")


class Packet:
    __slots__ = ("magic", "opcode", "datatype", "vbucket", "opaque", "cas",
                 "extras", "key", "value", "frames")


def read_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise ConnectionError("closed")
        buf += chunk
    return bytes(buf)


def read_packet(sock):
    header = read_exact(sock, 24)
    p = Packet()
    p.magic, p.opcode = header[0], header[1]
    if p.magic == REQ_FRAMES:
        frames_len, key_len = header[2], header[3]
    elif p.magic == REQ:
        frames_len, key_len = 0, struct.unpack(">H", header[2:4])[0]
    else:
        raise ConnectionError("unexpected magic 0x%02x" % p.magic)
    extras_len, p.datatype = header[4], header[5]
    p.vbucket, body_len, p.opaque, p.cas = struct.unpack(">HIIQ", header[6:24])
    body = read_exact(sock, body_len)
    p.frames = body[:frames_len]
    p.extras = body[frames_len:frames_len + extras_len]
    p.key = body[frames_len + extras_len:frames_len + extras_len + key_len]
    p.value = body[frames_len + extras_len + key_len:]
    return p


def encode_response(req, status, value=b"", extras=b"", key=b"", cas=0, datatype=0,
                    server_duration=None):
    frames = b""
    if server_duration is not None:
        frames = bytes([0x02]) + struct.pack(">H", server_duration)
    magic = RES_FRAMES if frames else RES
    if frames:
        key_field = bytes([len(frames), len(key)])
    else:
        key_field = struct.pack(">H", len(key))
    body = frames + extras + key + value
    header = bytes([magic, req.opcode]) + key_field + bytes([len(extras), datatype])
    header += struct.pack(">HIIQ", status, len(body), req.opaque, cas)
    return header + body


class KVState:
    """Documents, fault switches and the request log, shared by all nodes."""

    def __init__(self, config):
        self.lock = threading.Lock()
        self.config = config
        self.docs = {}  # (collection id, key) -> (value, flags, cas)
        self.locks = {}  # (collection id, key) -> the CAS that unlocks it
        self.xattrs = {}  # (collection id, key) -> extended attributes, kept past deletion
        self.expiry = {}  # (collection id, key) -> absolute expiry (unix seconds)
        self.tombstones = {}  # (collection id, key) -> CAS of the deletion
        self.doc_seqnos = {}  # (collection id, key) -> seqno of its last change
        self.last_cas = 0
        self.clock_offset_ns = 0  # moved by POST /_fake/kv/clock
        self.revids = {}  # (collection id, key) -> revision of its last change
        self.seqnos = {}  # vbucket -> its last seqno
        self.faults = []  # one-shot actions: {"opcode", "action", ...}
        self.log = []  # (node index, opcode, key)
        self.ports = []
        self.tls = False  # the listeners speak TLS
        self.http_services = {}
        self.node_services = {}  # node index -> ports it announces instead

    def now_ns(self):
        """The hybrid logical clock: wall time plus the moved offset."""
        return time.time_ns() + self.clock_offset_ns

    def new_cas(self):
        """A CAS that rises and follows the clock in nanoseconds.
        REQUIRES: the lock."""
        self.last_cas = max(self.last_cas + 1, self.now_ns())
        return self.last_cas

    def take_fault(self, opcode, node, vbucket, key=b""):
        with self.lock:
            for i, f in enumerate(self.faults):
                if "key" in f and f["key"].encode("latin-1") != key:
                    continue
                if f.get("writes") and opcode not in WRITES:
                    continue
                if f.get("opcode", opcode) == opcode and int(f.get("node", node)) == node and \
                        int(f.get("vbucket", vbucket)) == vbucket:
                    if f.get("skip", 0) > 0:  # let this many matches through first
                        f["skip"] -= 1
                        continue
                    f["count"] = f.get("count", 1) - 1
                    if f["count"] <= 0:
                        self.faults.pop(i)
                    return dict(f)
        return None

    def drop_user_xattrs(self, doc_id):
        """A whole-document write or delete keeps only the system
        attributes ("_" names). REQUIRES: the lock."""
        kept = {k: v for k, v in self.xattrs.get(doc_id, {}).items() if k.startswith("_")}
        if kept:
            self.xattrs[doc_id] = kept
        else:
            self.xattrs.pop(doc_id, None)

    def bucket_capabilities(self):
        caps = ["collections", "durableWrite", "tombstonedUserXAttrs", "xattr",
                "subdoc.ReplaceBodyWithXattr", "subdoc.ReplicaRead", "subdoc.ReviveDocument",
                "subdoc.BinaryXattr", "subdoc.AccessDeleted", "rangeScan", "nonDedupedHistory"]
        if self.config.get("noCollections"):
            caps.remove("collections")
        removed = set(self.config.get("removeCapabilities", []))
        return [c for c in caps if c not in removed]

    def collections(self):
        """"scope.collection" -> collection id; the default collection is 0."""
        known = {"_default._default": 0}
        known.update(self.config.get("collections", {}))
        return known

    def num_vbuckets(self):
        return int(self.config.get("numVBuckets", 64))

    def owner(self, vb):
        moved = self.config.get("vbOwners", {}).get(str(vb))
        return int(moved) if moved is not None else vb % len(self.config["nodes"])

    def num_replicas(self):
        return int(self.config.get("numReplicas", 0))

    def copies(self, vb):
        """The node of each copy of vb: the active one first, -1 where the
        cluster has too few nodes for that replica."""
        n = len(self.config["nodes"])
        return [(self.owner(vb) + i) % n if i < n else -1
                for i in range(self.num_replicas() + 1)]

    def copy_index(self, vb, node):
        """Which copy of vb the node holds, or None."""
        copies = self.copies(vb)
        return copies.index(node) if node in copies else None

    def ketama(self):
        return bool(self.config.get("ketama"))

    def bump_seqno(self, vb):
        """The vbucket's next seqno. REQUIRES: the lock."""
        self.seqnos[vb] = self.seqnos.get(vb, 0) + 1
        return self.seqnos[vb]

    def seqnos_of_copy(self, vb, copy):
        """(persisted, current) of one copy: replicas listed in
        "replicaLag" ({copy: n}) trail the active one by n, and every copy
        persists "persistLag" behind what it holds. REQUIRES: the lock."""
        lag = int(self.config.get("replicaLag", {}).get(str(copy), 0)) if copy else 0
        current = max(self.seqnos.get(vb, 0) - lag, 0)
        return max(current - int(self.config.get("persistLag", 0)), 0), current

    def expire(self, doc_id):
        """Turns a document whose expiry has passed into a tombstone.
        REQUIRES: the lock."""
        exp = self.expiry.get(doc_id, 0)
        if doc_id in self.docs and exp and exp <= time.time():
            del self.docs[doc_id]
            self.locks.pop(doc_id, None)
            self.expiry.pop(doc_id, None)
            self.tombstones[doc_id] = self.new_cas()

    def set_expiry(self, doc_id, expiry):
        """Relative expiries under 30 days count from now. REQUIRES: the lock."""
        if expiry and expiry < RELATIVE_EXPIRY_LIMIT:
            expiry += int(time.time())
        if expiry:
            self.expiry[doc_id] = expiry
        else:
            self.expiry.pop(doc_id, None)

    def cluster_config(self, node_index):
        """The bucket configuration document, as the node at node_index serves it."""
        nodes = self.config["nodes"]
        server_list = ["%s:%d" % (n["host"], self.ports[i]) for i, n in enumerate(nodes)]
        nodes_ext = []
        # The older per-node list: a bucket's KV endpoints count only for
        # nodes that appear here too.
        plain_nodes = [{"hostname": "%s:%d" % (n["host"], self.http_services.get("mgmt", 8091)),
                        "ports": {"direct": self.ports[i]}} for i, n in enumerate(nodes)]
        for i, n in enumerate(nodes):
            services = {"kv": self.ports[i]}
            if self.tls:
                services["kvSSL"] = self.ports[i]  # the one listener speaks TLS
            services.update(self.http_services)
            services.update(self.node_services.get(i, {}))
            services.update(n.get("services", {}))
            entry = {
                "hostname": n["host"],
                "services": services,
                "thisNode": i == node_index,
            }
            if "serverGroup" in n:
                entry["serverGroup"] = n["serverGroup"]
            path = n.get("appTelemetryPath", self.config.get("appTelemetryPath"))
            if path:
                entry["appTelemetryPath"] = path
            nodes_ext.append(entry)
        doc = {
            "rev": int(self.config.get("rev", 1)),
            "revEpoch": int(self.config.get("revEpoch", 0)),
            "name": self.config.get("bucket", "default"),
            "uuid": self.config.get("bucketUUID", "9d3e1c1d1a4e4c2f8b7a6d5c4b3a2f1e"),
            "nodeLocator": "ketama" if self.ketama() else "vbucket",
            "bucketCapabilities": self.bucket_capabilities(),
            "bucketCapabilitiesVer": "",
            "vBucketServerMap": {
                "hashAlgorithm": "CRC",
                "numReplicas": self.num_replicas(),
                "serverList": server_list,
                "vBucketMap": [self.copies(vb) for vb in range(self.num_vbuckets())],
            },
            "nodes": plain_nodes,
            "nodesExt": nodes_ext,
            "clusterCapabilitiesVer": self.config.get("clusterCapabilitiesVer", [1, 0]),
            "clusterCapabilities": self.config.get(
                "clusterCapabilities", {"n1ql": ["enhancedPreparedStatements"]}),
        }
        if self.ketama():
            del doc["vBucketServerMap"]
        return doc


def manifest_document(kv):
    """The manifest document: scopes in order of first mention (then those
    created empty, "scopes"), uids in hex ("scopeIds" for created scopes),
    each collection's "maxTTL" and "history" when set
    ("collectionSettings"). REQUIRES: the lock."""
    settings = kv.config.get("collectionSettings", {})
    scopes = {}
    for name, cid in kv.collections().items():
        scope, collection = name.split(".", 1)
        entry = {"uid": "%x" % cid, "name": collection}
        entry.update(settings.get(name, {}))
        scopes.setdefault(scope, []).append(entry)
    for name in kv.config.get("scopes", []):
        scopes.setdefault(name, [])
    ids = kv.config.get("scopeIds", {})
    return {"uid": "%x" % int(kv.config.get("manifestUid", 1)),
            "scopes": [{"uid": "%x" % ids.get(name, i), "name": name, "collections": cols}
                       for i, (name, cols) in enumerate(scopes.items())]}


class KVHandler(socketserver.BaseRequestHandler):
    def setup(self):
        self.features = set()
        self.user = None
        self.bucket = None
        self.scram = None
        self.write_lock = threading.Lock()  # replies and pushed notices interleave
        self.scans = {}  # scan uuid -> rangescan.Scan, of this connection only
        with self.server.conns_lock:
            self.server.conns.add(self)

    def finish(self):
        with self.server.conns_lock:
            self.server.conns.discard(self)

    def send(self, data):
        with self.write_lock:
            self.request.sendall(data)

    def push_brief(self, epoch, rev):
        """A cluster-map change notice, for connections that asked for them."""
        if FEATURE_CLUSTERMAP_NOTIF_BRIEF not in self.features:
            return False
        extras = struct.pack(">qq", epoch, rev)
        header = bytes([SERVER_REQ, CLUSTERMAP_CHANGE_NOTIFICATION]) + struct.pack(">H", 0)
        header += bytes([len(extras), 0]) + struct.pack(">HIIQ", 0, len(extras), 0, 0)
        try:
            self.send(header + extras)
        except OSError:
            return False
        return True

    def handle(self):
        sock = self.request
        st = self.server.kv
        try:
            if isinstance(sock, ssl.SSLSocket):
                sock.do_handshake()
            while True:
                req = read_packet(sock)
                wire_datatype = req.datatype
                if req.datatype & DATATYPE_SNAPPY:
                    # Stored, logged and matched as the client meant it, not
                    # as the compressed bytes it sent.
                    try:
                        req.value = unsnappy(req.value)
                    except ValueError:
                        self.send(self.reply(req, INVALID_ARGUMENTS))
                        continue
                    req.datatype &= ~DATATYPE_SNAPPY
                key = req.key
                if FEATURE_COLLECTIONS in self.features and req.opcode in COLLECTION_COMMANDS and key:
                    cid, used = decode_uleb128(key)
                    key = key[used:]
                else:
                    cid = 0
                entry = {"node": self.server.node_index, "opcode": req.opcode,
                         "vbucket": req.vbucket,
                         "key": key.decode("latin-1"), "cid": cid, "cas": req.cas,
                         "extras": req.extras.hex(), "frames": req.frames.hex(),
                         "value": req.value.decode("latin-1"), "datatype": wire_datatype}
                if req.opcode in (SUBDOC_LOOKUP, SUBDOC_MUTATION):
                    entry.update(subdoc.describe_request(req.opcode, req.extras, req.value))
                with st.lock:
                    st.log.append(entry)
                fault = st.take_fault(req.opcode, self.server.node_index, req.vbucket, key)
                if fault:
                    outcome = self.apply_fault(fault, req, cid, key)
                    if outcome == "dispatch":
                        self.send(self.dispatch(req, cid, key))
                    if "downSeconds" in fault:
                        # The node dies right after this request, this
                        # connection with it, and comes back later.
                        self.server.nodes.down_for(self.server.node_index,
                                                   float(fault["downSeconds"]))
                        return
                    if outcome == "closed":
                        return
                    continue
                self.send(self.dispatch(req, cid, key))
        except (ConnectionError, OSError, ValueError, ssl.SSLError):
            return

    def apply_fault(self, fault, req, cid, key):
        """Acts out a scripted fault: "dispatch" when the request is then
        answered as usual, "closed" when the connection is gone, else
        "done"."""
        st = self.server.kv
        action = fault.get("action")
        if action == "dropreply":
            self.dispatch(req, cid, key)
            return "done"
        if action == "delay":
            time.sleep(float(fault.get("seconds", 1)))
        elif action == "close":
            self.request.shutdown(socket.SHUT_RDWR)
            return "closed"
        elif action == "noreply":
            return "done"
        elif action == "raw":
            self.send(bytes.fromhex(fault["hex"]))
            return "done"
        elif action == "oversized":
            # A reply header to this request claiming a body of "length"
            # bytes, none of which follow.
            header = bytes([RES, req.opcode]) + struct.pack(">HBBHIIQ", 0, 0, 0, 0,
                                                             int(fault["length"]),
                                                             req.opaque, 0)
            self.send(header)
            return "done"
        elif action == "move":
            # The vbucket moves to node "to": a new revision, and this
            # request is told so with the new map.
            with st.lock:
                to = fault.get("to", (st.owner(req.vbucket) + 1) % len(st.config["nodes"]))
                st.config.setdefault("vbOwners", {})[str(req.vbucket)] = int(to)
                st.config["rev"] = int(st.config.get("rev", 1)) + 1
            self.send(self.config_reply(req, NOT_MY_VBUCKET))
            return "done"
        elif action == "status":
            value = (bytes.fromhex(fault["valuehex"]) if "valuehex" in fault
                     else fault.get("value", "").encode())
            self.send(self.reply(req, int(fault["status"]), value,
                                 extras=bytes.fromhex(fault.get("extrashex", "")),
                                 datatype=int(fault.get("datatype", 0))))
            return "done"
        return "dispatch"

    def reply(self, req, status, value=b"", **kw):
        duration = 78 if FEATURE_DURATIONS in self.features else None  # about 1 ms
        return encode_response(req, status, value, server_duration=duration, **kw)

    def dispatch(self, req, cid, key):
        st = self.server.kv
        op = req.opcode
        if op == HELLO:
            requested = [struct.unpack(">H", req.value[i:i + 2])[0]
                         for i in range(0, len(req.value) - 1, 2)]
            deny = set(st.config.get("denyFeatures", []))
            granted = [f for f in requested if f not in deny]
            self.features = set(granted)
            return self.reply(req, SUCCESS, b"".join(struct.pack(">H", f) for f in granted))
        if op == GET_ERROR_MAP:
            return self.reply(req, SUCCESS, json.dumps(ERROR_MAP).encode())
        if op == SASL_LIST:
            mechs = st.config.get("mechs", ["SCRAM-SHA512", "SCRAM-SHA256", "SCRAM-SHA1", "PLAIN"])
            return self.reply(req, SUCCESS, " ".join(mechs).encode())
        if op in (SASL_AUTH, SASL_STEP):
            return self.sasl(req)
        if op == NOOP:
            return self.reply(req, SUCCESS)
        if op == STAT:
            return self.stats(req)
        if self.user is None and st.config.get("users"):
            return self.reply(req, ACCESS_ERROR)
        if op == SELECT_BUCKET:
            if key.decode() != st.config.get("bucket", "default"):
                return self.reply(req, KEY_NOT_FOUND)
            self.bucket = key.decode()
            return self.reply(req, SUCCESS)
        if op == GET_CLUSTER_CONFIG:
            if not st.config.get("kvcp", True):
                return self.reply(req, KEY_NOT_FOUND)
            if self.bucket is None:
                if not st.config.get("gcccp"):
                    return self.reply(req, KEY_NOT_FOUND)
                return self.config_reply(req, SUCCESS, cluster_level=True)
            return self.config_reply(req, SUCCESS)
        if op == GET_COLLECTION_ID:
            if self.bucket is None:
                return self.reply(req, NOT_SUPPORTED)
            return self.collection_id(req)
        if op == GET_COLLECTIONS_MANIFEST:
            if self.bucket is None:
                return self.reply(req, NOT_SUPPORTED)
            return self.reply(req, SUCCESS, json.dumps(self.manifest()).encode(), datatype=0x01)
        if op in (OBSERVE, OBSERVE_SEQNO):
            if self.bucket is None:
                return self.reply(req, NOT_SUPPORTED)
            return self.observe(req)
        if op in (rangescan.CREATE, rangescan.CONTINUE, rangescan.CANCEL):
            if self.bucket is None:
                return self.reply(req, NOT_SUPPORTED)
            return self.range_scan(req)
        if op in DOCUMENT_COMMANDS:
            if self.bucket is None:
                return self.reply(req, NOT_SUPPORTED)
            if not self.holds_copy(req, key):
                return self.config_reply(req, NOT_MY_VBUCKET)
            with st.lock:
                known = cid in st.collections().values()
            if not known:
                return self.reply(req, UNKNOWN_COLLECTION, b'{"manifest_uid":"%x"}' % self.manifest_uid())
            level = durability_level(req.frames)
            if level is not None and level not in (1, 2, 3):
                return self.reply(req, DURABILITY_INVALID_LEVEL)
            return self.document(req, cid, key)
        return self.reply(req, UNKNOWN_COMMAND)

    def range_scan(self, req):
        st = self.server.kv
        if req.opcode == rangescan.CREATE:
            if st.copy_index(req.vbucket, self.server.node_index) != 0:
                return self.config_reply(req, NOT_MY_VBUCKET)
            with st.lock:
                status, value, scan = rangescan.create(st, req, vbucket_of, VBUUID)
            if scan is not None:
                self.scans[value] = scan
            return self.reply(req, status, value)
        if req.opcode == rangescan.CONTINUE:
            with st.lock:
                return rangescan.continue_scan(st, self.scans, req, self.reply, snappy_literal)
        if self.scans.pop(req.extras, None) is None:
            return self.reply(req, KEY_NOT_FOUND)
        return self.reply(req, SUCCESS)

    def holds_copy(self, req, key):
        """Whether this node holds the copy the request is for: a replica
        for GET_REPLICA and replica lookups, else the active one. A ketama
        bucket takes every key on every node."""
        st = self.server.kv
        if st.ketama():
            return True
        vb = vbucket_of(key, st.num_vbuckets())
        if req.vbucket != vb:
            return False
        copy = st.copy_index(vb, self.server.node_index)
        replica = req.opcode == GET_REPLICA or (
            req.opcode == SUBDOC_LOOKUP and len(req.extras) == 1 and req.extras[0] & DOC_REPLICA_READ)
        return copy is not None and (copy > 0 if replica else copy == 0)

    def config_reply(self, req, status, cluster_level=False):
        with self.server.kv.lock:
            return self.config_reply_locked(req, status, cluster_level)

    def nmvb_locked(self, req):
        return self.config_reply_locked(req, NOT_MY_VBUCKET)

    def config_reply_locked(self, req, status, cluster_level=False):
        st = self.server.kv
        doc = st.cluster_config(self.server.node_index)
        if cluster_level:
            # What a connection without a bucket is told: the nodes only.
            for key in ("name", "uuid", "nodeLocator", "bucketCapabilities",
                        "bucketCapabilitiesVer", "vBucketServerMap", "nodes"):
                doc.pop(key, None)
        value = json.dumps(doc).encode()
        datatype = 0x01
        if st.config.get("compressConfig") and FEATURE_SNAPPY in self.features:
            value, datatype = snappy_literal(value), 0x03
        return self.reply(req, status, value, datatype=datatype)

    def manifest_uid(self):
        return int(self.server.kv.config.get("manifestUid", 1))

    def collection_id(self, req):
        """GET_COLLECTION_ID: the value names "scope.collection"."""
        st = self.server.kv
        name = req.value.decode()
        scope = name.split(".", 1)[0]
        with st.lock:
            known = st.collections()
        if name in known:
            extras = struct.pack(">QI", self.manifest_uid(), known[name])
            return self.reply(req, SUCCESS, extras=extras)
        if not any(k.split(".", 1)[0] == scope for k in known):
            return self.reply(req, UNKNOWN_SCOPE)
        return self.reply(req, UNKNOWN_COLLECTION)

    def stats(self, req):
        """STAT: one reply per statistic, then an empty one. Groups: "" (the
        node's), "dup" (one name twice), "slow" (never ends)."""
        groups = {
            "": [("node", str(self.server.node_index)), ("uptime", "1")],
            "dup": [("x", "a"), ("x", "b")],
            "slow": [("partial", "1")],
        }
        group = req.key.decode()
        if group not in groups:
            return self.reply(req, KEY_NOT_FOUND)
        out = b"".join(self.reply(req, SUCCESS, v.encode(), key=k.encode()) for k, v in groups[group])
        return out if group == "slow" else out + self.reply(req, SUCCESS)

    def manifest(self):
        with self.server.kv.lock:
            return manifest_document(self.server.kv)

    def mutated(self, req, cas, value=b"", status=SUCCESS, doc_id=None):
        """A mutation's reply: the vbucket's new sequence number rides in
        the extras when the client asked for mutation tokens. REQUIRES: the
        state lock."""
        st = self.server.kv
        seqno = st.bump_seqno(req.vbucket)
        if doc_id is not None:
            st.doc_seqnos[doc_id] = seqno
        extras = b""
        if FEATURE_SEQNO in self.features:
            extras = struct.pack(">QQ", VBUUID, seqno)
        return self.reply(req, status, value, extras=extras, cas=cas)

    def document(self, req, cid, key):
        st = self.server.kv
        op = req.opcode
        if op in (SUBDOC_LOOKUP, SUBDOC_MUTATION):
            return self.subdoc(req, (cid, key))
        with st.lock:
            doc_id = (cid, key)
            st.expire(doc_id)
            current = st.docs.get(doc_id)
            lock_cas = st.locks.get(doc_id)
            if op == GET_META:
                return self.get_meta(req, doc_id)
            if op in (GET, GAT, GET_REPLICA):
                if current is None:
                    return self.reply(req, KEY_NOT_FOUND)
                if op == GAT:
                    st.set_expiry(doc_id, struct.unpack(">I", req.extras[:4])[0])
                value, flags, cas = current
                return self.reply(req, SUCCESS, value, extras=struct.pack(">I", flags), cas=cas)
            if op == GET_LOCKED:
                if current is None:
                    return self.reply(req, KEY_NOT_FOUND)
                if lock_cas is not None:
                    return self.reply(req, LOCKED)
                value, flags, _ = current
                cas = st.new_cas()
                st.docs[doc_id] = (value, flags, cas)
                st.locks[doc_id] = cas
                return self.reply(req, SUCCESS, value, extras=struct.pack(">I", flags), cas=cas)
            if op == UNLOCK:
                if current is None:
                    return self.reply(req, KEY_NOT_FOUND)
                if lock_cas is None or lock_cas != req.cas:
                    return self.reply(req, LOCKED)
                del st.locks[doc_id]
                return self.reply(req, SUCCESS, cas=current[2])
            if lock_cas is not None and req.cas != lock_cas:
                return self.reply(req, LOCKED)
            if op == TOUCH:
                if current is None:
                    return self.reply(req, KEY_NOT_FOUND)
                st.set_expiry(doc_id, struct.unpack(">I", req.extras[:4])[0])
                return self.reply(req, SUCCESS, cas=current[2])
            if op in (INCR, DECR):
                return self.counter(req, doc_id, current)
            if op == DELETE:
                if current is None:
                    return self.reply(req, KEY_NOT_FOUND)
                if req.cas and current[2] != req.cas:
                    return self.reply(req, KEY_EXISTS)
                del st.docs[doc_id]
                st.locks.pop(doc_id, None)
                st.expiry.pop(doc_id, None)
                st.drop_user_xattrs(doc_id)
                cas = st.new_cas()
                st.tombstones[doc_id] = cas
                return self.mutated(req, cas, doc_id=doc_id)
            if op in (APPEND, PREPEND):
                if current is None:
                    return self.reply(req, NOT_STORED)
                if req.cas and current[2] != req.cas:
                    return self.reply(req, KEY_EXISTS)
                value = current[0] + req.value if op == APPEND else req.value + current[0]
                cas = st.new_cas()
                st.docs[doc_id] = (value, current[1], cas)
                return self.mutated(req, cas, doc_id=doc_id)
            if op == ADD and current is not None:
                return self.reply(req, KEY_EXISTS)
            if op == REPLACE and current is None:
                return self.reply(req, KEY_NOT_FOUND)
            if req.cas and (current is None or current[2] != req.cas):
                return self.reply(req, KEY_EXISTS if current else KEY_NOT_FOUND)
            flags = struct.unpack(">I", req.extras[:4])[0] if len(req.extras) >= 4 else 0
            expiry = struct.unpack(">I", req.extras[4:8])[0] if len(req.extras) >= 8 else 0
            cas = st.new_cas()
            st.docs[doc_id] = (req.value, flags, cas)
            if PRESERVE_EXPIRY_FRAME not in frame_ids(req.frames) or current is None:
                st.set_expiry(doc_id, expiry)
            st.locks.pop(doc_id, None)
            st.tombstones.pop(doc_id, None)
            st.drop_user_xattrs(doc_id)
            return self.mutated(req, cas, doc_id=doc_id)

    def get_meta(self, req, doc_id):
        """GET_META with extras 0x02: deleted, flags, expiry, seqno and the
        datatype, for documents and tombstones. REQUIRES: the state lock."""
        st = self.server.kv
        current = st.docs.get(doc_id)
        if current is not None:
            deleted, flags, cas = 0, current[1], current[2]
        elif doc_id in st.tombstones:
            deleted, flags, cas = 1, 0, st.tombstones[doc_id]
        else:
            return self.reply(req, KEY_NOT_FOUND)
        extras = struct.pack(">IIIQ", deleted, flags, st.expiry.get(doc_id, 0),
                             st.doc_seqnos.get(doc_id, 0))
        if req.extras == b"\x02":
            datatype = 0x04 if doc_id in st.xattrs else 0
            extras += bytes([datatype | (0x01 if current and is_json(current[0]) else 0)])
        return self.reply(req, SUCCESS, extras=extras, cas=cas)

    def observe(self, req):
        """0x92 answers the key's state in the default collection (0x01
        persisted, 0x81 deleted, 0x80 unknown); 0x91 the seqnos of the copy
        of the vbucket that this node holds (see seqnos_of_copy), and format
        1 for a vbucket listed in "failovers" ({"vb" or "vb/copy": [old
        uuid, last seqno]})."""
        st = self.server.kv
        with st.lock:
            if req.opcode == OBSERVE:
                vb, klen = struct.unpack(">HH", req.value[:4])
                key = req.value[4:4 + klen]
                doc_id = (0, key)
                if doc_id in st.docs:
                    state, cas = 0x01, st.docs[doc_id][2]
                elif doc_id in st.tombstones:
                    state, cas = 0x81, st.tombstones[doc_id]
                else:
                    state, cas = 0x80, 0
                return self.reply(req, SUCCESS, req.value[:4 + klen] + struct.pack(">BQ", state, cas))
            copy = st.copy_index(req.vbucket, self.server.node_index)
            if copy is None and not st.ketama():
                return self.nmvb_locked(req)
            persisted, current = st.seqnos_of_copy(req.vbucket, copy or 0)
            failovers = st.config.get("failovers", {})
            failover = failovers.get("%d/%d" % (req.vbucket, copy or 0),
                                     failovers.get(str(req.vbucket)))
        body = struct.pack(">BHQQQ", 1 if failover else 0, req.vbucket, VBUUID, persisted, current)
        if failover:
            body += struct.pack(">QQ", int(failover[0]), int(failover[1]))
        return self.reply(req, SUCCESS, body)

    def subdoc(self, req, doc_id):
        """0xd0/0xd1. Extras: expiry (4), then user flags (4), as far as
        set, then one byte of document flags. Tombstones keep their
        extended attributes and are reached only with access-deleted."""
        st = self.server.kv
        ext = req.extras
        doc_flags = ext[-1] if len(ext) in (1, 5, 9) else 0
        expiry = struct.unpack(">I", ext[:4])[0] if len(ext) >= 4 else None
        user_flags = struct.unpack(">I", ext[4:8])[0] if len(ext) >= 8 else None
        access_deleted = bool(doc_flags & subdoc.DOC_ACCESS_DELETED)
        with st.lock:
            st.expire(doc_id)
            current = st.docs.get(doc_id)
            tomb = st.tombstones.get(doc_id)
            xattrs = st.xattrs.get(doc_id, {})
            revid = st.revids.get(doc_id, 0)
            if current is not None:
                doc = subdoc.Document(current[0], current[1], current[2],
                                      st.expiry.get(doc_id, 0), xattrs, False, revid)
            elif tomb is not None and access_deleted:
                doc = subdoc.Document(b"", 0, tomb, 0, xattrs, True, revid)
            else:
                doc = None
            hlc = st.now_ns() // 1_000_000_000
            if req.opcode == SUBDOC_LOOKUP:
                if doc is None:
                    return self.reply(req, KEY_NOT_FOUND)
                status, body = subdoc.lookup(doc, subdoc.decode_lookup_specs(req.value), hlc)
                return self.reply(req, status, body, cas=doc.cas)
            lock_cas = st.locks.get(doc_id)
            if lock_cas is not None and req.cas != lock_cas:
                return self.reply(req, LOCKED)
            creating = doc_flags & (subdoc.DOC_MKDOC | subdoc.DOC_ADD | subdoc.DOC_CREATE_AS_DELETED)
            if doc is not None and doc_flags & subdoc.DOC_ADD:
                return self.reply(req, KEY_EXISTS if doc.deleted else NOT_STORED)
            if doc is None:
                if not creating:
                    return self.reply(req, KEY_NOT_FOUND)
                doc = subdoc.Document(b"", 0, 0, 0, {},
                                      bool(doc_flags & subdoc.DOC_CREATE_AS_DELETED), revid)
            if req.cas and doc.cas != req.cas:
                return self.reply(req, KEY_EXISTS)
            cas = st.new_cas()
            failed, out = subdoc.mutate(doc, subdoc.decode_mutation_specs(req.value),
                                        subdoc.macros(doc, cas))
            if failed is not None:
                return self.reply(req, subdoc.MULTI_FAILURE, struct.pack(">BH", failed, out))
            st.xattrs[doc_id] = doc.xattrs
            st.revids[doc_id] = revid + 1
            if PRESERVE_EXPIRY_FRAME not in frame_ids(req.frames):
                st.set_expiry(doc_id, expiry or 0)
            if doc_flags & subdoc.DOC_REVIVE:
                if not doc.deleted or tomb is None:
                    return self.reply(req, subdoc.CANT_REVIVE)
                doc.deleted = False
            if doc.deleted:
                st.docs.pop(doc_id, None)
                st.tombstones[doc_id] = cas
                return self.mutated(req, cas, out, status=subdoc.SUCCESS_DELETED, doc_id=doc_id)
            flags = user_flags if user_flags is not None else doc.flags
            st.docs[doc_id] = (doc.body, flags, cas)
            st.tombstones.pop(doc_id, None)
            return self.mutated(req, cas, out, doc_id=doc_id)

    def counter(self, req, doc_id, current):
        """INCR/DECR with 20 bytes of extras: delta, initial, expiry (all ones:
        do not create). REQUIRES: the state lock."""
        st = self.server.kv
        delta, initial, expiry = struct.unpack(">QQI", req.extras[:20])
        if current is None:
            if expiry == 0xFFFFFFFF:
                return self.reply(req, KEY_NOT_FOUND)
            value, flags = initial, 0
        else:
            if req.cas and current[2] != req.cas:
                return self.reply(req, KEY_EXISTS)
            try:
                old = int(current[0])
            except ValueError:
                return self.reply(req, 0x06)  # delta bad value: not a number
            value = (old + delta) % (1 << 64) if req.opcode == INCR else max(old - delta, 0)
            flags = current[1]
        cas = st.new_cas()
        st.docs[doc_id] = (str(value).encode(), flags, cas)
        if current is None:
            st.set_expiry(doc_id, expiry)
        return self.mutated(req, cas, struct.pack(">Q", value), doc_id=doc_id)

    def sasl(self, req):
        st = self.server.kv
        users = st.config.get("users", {})
        mech = req.key.decode()
        if mech == "OAUTHBEARER" and req.opcode == SASL_AUTH:
            # "n,,\x01auth=Bearer <token>\x01\x01"
            fields = req.value.split(b"\x01")
            token = fields[1][len(b"auth=Bearer "):].decode() if len(fields) > 1 else ""
            if fields[1:2] and fields[1].startswith(b"auth=Bearer ") and \
                    token in st.config.get("tokens", []):
                self.user = "token"
                return self.reply(req, SUCCESS)
            return self.reply(req, AUTH_ERROR, b"Auth failure")
        if mech == "PLAIN" and req.opcode == SASL_AUTH:
            parts = req.value.split(b"\x00")
            if len(parts) == 3 and users.get(parts[1].decode()) == parts[2].decode():
                self.user = parts[1].decode()
                return self.reply(req, SUCCESS, b"Authenticated")
            return self.reply(req, AUTH_ERROR, b"Auth failure")
        hash_fn = SCRAM_HASHES.get(mech)
        if hash_fn is None or mech not in st.config.get("mechs", SCRAM_HASHES.keys()):
            return self.reply(req, AUTH_ERROR, b"Auth failure")
        if req.opcode == SASL_AUTH:
            return self.scram_first(req, hash_fn, users)
        return self.scram_final(req, hash_fn)

    def scram_first(self, req, hash_fn, users):
        msg = req.value.decode()
        if not msg.startswith("n,,"):
            return self.reply(req, AUTH_ERROR)
        bare = msg[3:]
        fields = dict(f.split("=", 1) for f in bare.split(",") if "=" in f)
        user = fields.get("n", "").replace("=2C", ",").replace("=3D", "=")
        password = users.get(user)
        iterations = int(self.server.kv.config.get("iterations", 4096))
        salt = os.urandom(16)
        nonce = fields.get("r", "") + base64.b64encode(os.urandom(12)).decode()
        server_first = "r=%s,s=%s,i=%d" % (nonce, base64.b64encode(salt).decode(), iterations)
        self.scram = {
            "user": user,
            "password": password,
            "salted": hashlib.pbkdf2_hmac(hash_fn().name, (password or "").encode(), salt, iterations),
            "auth": bare + "," + server_first,
            "nonce": nonce,
        }
        return self.reply(req, AUTH_CONTINUE, server_first.encode())

    def scram_final(self, req, hash_fn):
        s = self.scram
        self.scram = None
        if s is None:
            return self.reply(req, AUTH_ERROR)
        msg = req.value.decode()
        without_proof, _, proof = msg.rpartition(",p=")
        if without_proof != "c=biws,r=" + s["nonce"] or s["password"] is None:
            return self.reply(req, AUTH_ERROR, b"e=invalid-proof")
        auth_message = (s["auth"] + "," + without_proof).encode()
        client_key = hmac.new(s["salted"], b"Client Key", hash_fn).digest()
        stored_key = hash_fn(client_key).digest()
        signature = hmac.new(stored_key, auth_message, hash_fn).digest()
        expected = bytes(a ^ b for a, b in zip(client_key, signature))
        try:
            given = base64.b64decode(proof)
        except ValueError:
            given = b""
        if not hmac.compare_digest(given, expected):
            return self.reply(req, AUTH_ERROR, b"e=invalid-proof")
        server_key = hmac.new(s["salted"], b"Server Key", hash_fn).digest()
        server_signature = hmac.new(server_key, auth_message, hash_fn).digest()
        self.user = s["user"]
        return self.reply(req, SUCCESS, b"v=" + base64.b64encode(server_signature))


class KVServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, kv, node_index, tls_context=None):
        self.conns_lock = threading.Lock()
        self.conns = set()  # live KVHandlers
        super().__init__(addr, KVHandler)
        self.kv = kv
        self.node_index = node_index
        self.tls_context = tls_context
        self.nodes = None  # the Nodes that runs this listener

    def kill(self):
        """Stops listening and drops every live connection, like a dead node."""
        self.shutdown()
        self.server_close()
        with self.conns_lock:
            conns = list(self.conns)
        for c in conns:
            try:
                c.request.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def get_request(self):
        sock, addr = self.socket.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.tls_context is not None:
            sock = self.tls_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        pass


def push(servers, epoch, rev):
    """Sends a change notice to every connection that asked for them; the
    number of notices sent."""
    sent = 0
    for server in servers:
        with server.conns_lock:
            conns = list(server.conns)
        sent += sum(1 for c in conns if c.push_brief(epoch, rev))
    return sent


class Nodes:
    """The running listener of each node; a node can be killed and started
    again on its old port."""

    def __init__(self, kv, tls_context):
        self.kv = kv
        self.tls_context = tls_context
        self.lock = threading.Lock()
        self.servers = []
        self.addresses = []  # each node's (host, port) from its first start

    def start_node(self, i):
        """Starts node I's listener: on the address it first had, whatever
        the map says now (a node restarted after the map shrank is no longer
        in it), else on the map's host and port."""
        if i < len(self.addresses):
            addr = self.addresses[i]
        else:
            node = self.kv.config["nodes"][i]
            addr = (node["host"], int(node.get("port", 0)))
        server = KVServer(addr, self.kv, i, self.tls_context)
        server.nodes = self
        if i == len(self.addresses):
            self.addresses.append(server.server_address[:2])
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server

    def set_running(self, i, running):
        with self.lock:
            server = self.servers[i]
            if running and server is None:
                self.servers[i] = self.start_node(i)
            elif not running and server is not None:
                self.servers[i] = None
                server.kill()

    def down_for(self, i, seconds):
        """Kills node I now and starts it again after `seconds`."""
        self.set_running(i, False)
        timer = threading.Timer(seconds, self.set_running, (i, True))
        timer.daemon = True
        timer.start()

    def running(self):
        with self.lock:
            return [s for s in self.servers if s is not None]


def start(kv_config, http_services, tls_context=None):
    """Starts one listener per node; returns the KV state and the nodes.
    `http_services` are the ports every node announces besides KV."""
    kv = KVState(kv_config)
    kv.tls = tls_context is not None
    kv.http_services = dict(http_services)
    nodes = Nodes(kv, tls_context)
    for i in range(len(kv_config["nodes"])):
        server = nodes.start_node(i)
        nodes.servers.append(server)
        kv.ports.append(server.server_address[1])
    return kv, nodes
