"""The fake cluster's management REST surface: buckets, the KV bucket's
scopes and collections, and the design-document listing.

  GET    /pools/default/buckets[/B]         bucket records (the tools' vBucket
                                            map included); 404 "Requested
                                            resource not found." for a missing B
  POST   /pools/default/buckets             create from the form: 202
  POST   /pools/default/buckets/B           update from the form: 200
  DELETE /pools/default/buckets/B           200
  POST   /pools/default/buckets/B/controller/doFlush
                                            200, or 400 {"_": "Flush is
                                            disabled for the bucket"}; the KV
                                            bucket's documents are dropped
  GET    /pools/default/buckets/B/scopes    the KV bucket's manifest (hex
                                            uids); the older name-keyed form
                                            after POST /_fake/mgmt {"olderManifest": true}
  POST   .../B/scopes (name), DELETE .../scopes/S,
  POST   .../scopes/S/collections (name, maxTTL, history),
  PATCH and DELETE .../collections/C        change the manifest the KV service
                                            serves; its uid rises per change
  GET    /pools/default/buckets/B/ddocs     the design documents that the
                                            views listener holds for B

Error bodies carry the cluster manager's texts ("Bucket with given name
already exists", "Scope with name ... is not found", ...).

The buckets start as the description's "buckets" (name and numVBuckets, or
any field of the records below); POST /_fake/reset brings back those and
the KV description's collections.
"""

import copy
import json
import re
import threading
import urllib.parse

import kvservice

_BUCKET = re.compile(r"^/pools/default/buckets/([^/]+)$")
_FLUSH = re.compile(r"^/pools/default/buckets/([^/]+)/controller/doFlush$")
_SCOPES = re.compile(r"^/pools/default/buckets/([^/]+)/scopes$")
_SCOPE = re.compile(r"^/pools/default/buckets/([^/]+)/scopes/([^/]+)$")
_COLLECTIONS = re.compile(r"^/pools/default/buckets/([^/]+)/scopes/([^/]+)/collections$")
_COLLECTION = re.compile(r"^/pools/default/buckets/([^/]+)/scopes/([^/]+)/collections/([^/]+)$")
_DDOCS = re.compile(r"^/pools/default/buckets/([^/]+)/ddocs$")

NOT_FOUND = "Requested resource not found."
# The manifest keys of a KV description that management changes.
_KV_KEYS = ("collections", "manifestUid", "scopes", "scopeIds", "collectionSettings")

_FIELDS = {  # form key -> (record key, conversion)
    "bucketType": ("bucketType", str),
    "ramQuotaMB": ("ramQuotaMB", int),
    "replicaNumber": ("replicaNumber", int),
    "evictionPolicy": ("evictionPolicy", str),
    "maxTTL": ("maxTTL", int),
    "compressionMode": ("compressionMode", str),
    "durabilityMinLevel": ("durabilityMinLevel", str),
    "storageBackend": ("storageBackend", str),
    "numVBuckets": ("numVBuckets", int),
    "conflictResolutionType": ("conflictResolutionType", str),
    "historyRetentionBytes": ("historyRetentionBytes", int),
    "historyRetentionSeconds": ("historyRetentionSeconds", int),
    "flushEnabled": ("flushEnabled", lambda v: v == "1"),
    "replicaIndex": ("replicaIndex", lambda v: v == "1"),
    "historyRetentionCollectionDefault": ("historyRetentionCollectionDefault",
                                          lambda v: v == "true"),
}


class MgmtState:
    def __init__(self):
        self.lock = threading.Lock()
        self.seed = []  # the description's buckets
        self.buckets = []
        self.kv_seed = {}
        self.older_manifest = False

    def seed_buckets(self, config):
        with self.lock:
            self.seed = copy.deepcopy(config.get("buckets", []))
            self.buckets = copy.deepcopy(self.seed)

    def seed_kv(self, kv_config):
        self.kv_seed = {k: copy.deepcopy(kv_config[k]) for k in _KV_KEYS if k in kv_config}

    def reset(self, kv):
        with self.lock:
            self.buckets = copy.deepcopy(self.seed)
            self.older_manifest = False
        if kv is not None:
            with kv.lock:
                for k in _KV_KEYS:
                    kv.config.pop(k, None)
                kv.config.update(copy.deepcopy(self.kv_seed))

    def find(self, name):
        for b in self.buckets:
            if b["name"] == name:
                return b
        return None


def render(b):
    """One bucket record as the cluster manager lists it. REQUIRES: the lock."""
    name = b["name"]
    kind = b.get("bucketType", "tessary")
    ram = int(b.get("ramQuotaMB", 100)) * 1048576
    count = int(b.get("numVBuckets", 1024))
    rec = {
        "name": name,
        "bucketType": kind,
        "controllers": ({"flush": "/pools/default/buckets/%s/controller/doFlush" %
                         urllib.parse.quote(name, safe="")} if b.get("flushEnabled") else {}),
        "replicaIndex": bool(b.get("replicaIndex", True)),
        "quota": {"ram": ram, "rawRAM": ram},
        "replicaNumber": int(b.get("replicaNumber", 0)),
        "conflictResolutionType": b.get("conflictResolutionType", "seqno"),
        "evictionPolicy": b.get("evictionPolicy", "valueOnly"),
        "maxTTL": int(b.get("maxTTL", 0)),
        "compressionMode": b.get("compressionMode", "passive"),
        "durabilityMinLevel": b.get("durabilityMinLevel", "none"),
        "storageBackend": b.get("storageBackend", "pagestore"),
        "numVBuckets": count,
        "historyRetentionBytes": int(b.get("historyRetentionBytes", 0)),
        "historyRetentionSeconds": int(b.get("historyRetentionSeconds", 0)),
    }
    if "historyRetentionCollectionDefault" in b:
        rec["historyRetentionCollectionDefault"] = bool(b["historyRetentionCollectionDefault"])
    if kind != "memcached":
        rec["VBucketServerMap"] = {
            "hashAlgorithm": "CRC",
            "numReplicas": int(b.get("replicaNumber", 0)),
            "serverList": ["127.0.0.1:11210"],
            "vBucketMap": [[0]] * count,
        }
    return rec


def _form(body):
    """The last value of each form key."""
    values = urllib.parse.parse_qs(body.decode(errors="replace"), keep_blank_values=True)
    return {k: v[-1] for k, v in values.items()}


def _apply(record, form):
    for key, (field, conv) in _FIELDS.items():
        if key in form:
            try:
                record[field] = conv(form[key])
            except ValueError:
                return "%s is not valid" % key
    return None


def handle(handler, st, method, path, body):
    """Answers a management request; False when the path is not one."""
    m = st.mgmt
    if path == "/pools/default/buckets":
        if method == "GET":
            with m.lock:
                return handler.send(200, [render(b) for b in m.buckets]) or True
        if method == "POST":
            form = _form(body)
            with m.lock:
                name = form.get("name", "")
                if not name:
                    return handler.send(400, {"errors": {"name": "Bucket name needs to be specified"}}) or True
                if m.find(name) is not None:
                    return handler.send(400, {"errors": {"name": "Bucket with given name already exists"}}) or True
                record = {"name": name}
                err = _apply(record, form)
                if err:
                    return handler.send(400, {"errors": {"_": err}}) or True
                m.buckets.append(record)
            return handler.send(202, b"", content_type="text/plain") or True
        return False
    for pattern, fn in ((_BUCKET, _bucket), (_FLUSH, _flush), (_DDOCS, _ddocs)):
        hit = pattern.match(path)
        if hit:
            return fn(handler, st, method, urllib.parse.unquote(hit.group(1)), body)
    for pattern in (_SCOPES, _SCOPE, _COLLECTIONS, _COLLECTION):
        hit = pattern.match(path)
        if hit:
            names = [urllib.parse.unquote(g) for g in hit.groups()]
            return _manifest(handler, st, method, names, pattern, body)
    return False


def _bucket(handler, st, method, name, body):
    m = st.mgmt
    with m.lock:
        record = m.find(name)
        if record is None and method in ("GET", "POST", "DELETE"):
            return handler.send(404, NOT_FOUND, content_type="text/plain") or True
        if method == "GET":
            return handler.send(200, render(record)) or True
        if method == "POST":
            err = _apply(record, _form(body))
            if err:
                return handler.send(400, {"errors": {"_": err}}) or True
            return handler.send(200, b"", content_type="text/plain") or True
        if method == "DELETE":
            m.buckets.remove(record)
            return handler.send(200, b"", content_type="text/plain") or True
    return False


def _flush(handler, st, method, name, body):
    if method != "POST":
        return False
    m = st.mgmt
    with m.lock:
        record = m.find(name)
        if record is None:
            return handler.send(404, NOT_FOUND, content_type="text/plain") or True
        if not record.get("flushEnabled"):
            return handler.send(400, {"_": "Flush is disabled for the bucket"}) or True
    kv = st.kv
    if kv is not None:
        with kv.lock:
            if kv.config.get("bucket", "default") == name:
                kv.docs.clear()
    handler.send(200, b"", content_type="text/plain")
    return True


def _ddocs(handler, st, method, name, body):
    if method != "GET":
        return False
    services = st.services
    with services.lock:
        docs = services.ddocs.get(name, {})
        rows = [{"doc": {"meta": {"id": "_design/" + d, "rev": "1-%08x" % (hash(d) & 0xffffffff)},
                         "json": doc}} for d, doc in sorted(docs.items())]
    handler.send(200, {"rows": rows})
    return True


def _older_form(doc):
    return {"uid": int(doc["uid"], 16),
            "scopes": {s["name"]: {"uid": int(s["uid"], 16),
                                   "collections": {c["name"]: {"uid": int(c["uid"], 16)}
                                                   for c in s["collections"]}}
                       for s in doc["scopes"]}}


def _manifest(handler, st, method, names, pattern, body):
    kv = st.kv
    if kv is None or names[0] != kv.config.get("bucket", "default"):
        handler.send(404, NOT_FOUND, content_type="text/plain")
        return True
    with kv.lock:
        cfg = kv.config
        known = kv.collections()
        scopes = {k.split(".", 1)[0] for k in known} | set(cfg.get("scopes", []))
        form = _form(body) if method in ("POST", "PATCH") else {}

        def bump():
            cfg["manifestUid"] = int(cfg.get("manifestUid", 1)) + 1
            return handler.send(200, {"uid": "%x" % cfg["manifestUid"]}) or True

        def missing_scope(s):
            return handler.send(404, {"errors": {"_": "Scope with name \"%s\" is not found" % s}}) or True

        if pattern is _SCOPES and method == "GET":
            doc = kvservice.manifest_document(kv)
            return handler.send(200, _older_form(doc) if st.mgmt.older_manifest else doc) or True
        if pattern is _SCOPES and method == "POST":
            s = form.get("name", "")
            if s in scopes:
                return handler.send(400, {"errors": {"name": "Scope with name \"%s\" already exists" % s}}) or True
            cfg.setdefault("scopes", []).append(s)
            ids = cfg.setdefault("scopeIds", {})
            ids[s] = 0x100 + len(ids)
            return bump()
        if pattern is _SCOPE and method == "DELETE":
            s = names[1]
            if s not in scopes:
                return missing_scope(s)
            cfg["collections"] = {k: v for k, v in cfg.get("collections", {}).items()
                                  if k.split(".", 1)[0] != s}
            cfg["scopes"] = [x for x in cfg.get("scopes", []) if x != s]
            return bump()
        s = names[1]
        if pattern is _COLLECTIONS and method == "POST":
            c = form.get("name", "")
            if s not in scopes:
                return missing_scope(s)
            if "%s.%s" % (s, c) in known:
                return handler.send(400, {"errors": {"name": "Collection with name \"%s\" in scope \"%s\" already exists" % (c, s)}}) or True
            cols = cfg.setdefault("collections", {})
            cols["%s.%s" % (s, c)] = max([7] + list(known.values())) + 1
            _settings(cfg, "%s.%s" % (s, c), form)
            return bump()
        if pattern is _COLLECTION and method in ("PATCH", "DELETE"):
            key = "%s.%s" % (s, names[2])
            if s not in scopes:
                return missing_scope(s)
            if key not in known:
                return handler.send(404, {"errors": {"_": "Collection with name \"%s\" in scope \"%s\" is not found" % (names[2], s)}}) or True
            if method == "PATCH":
                _settings(cfg, key, form)
            else:
                cfg.get("collections", {}).pop(key, None)
                cfg.get("collectionSettings", {}).pop(key, None)
            return bump()
    return False


def _settings(cfg, key, form):
    entry = cfg.setdefault("collectionSettings", {}).setdefault(key, {})
    if "maxTTL" in form:
        entry["maxTTL"] = int(form["maxTTL"])
    if "history" in form:
        entry["history"] = form["history"] == "true"


def control(handler, st, method, path, payload):
    if path != "/_fake/mgmt" or method != "POST":
        return False
    with st.mgmt.lock:
        if "olderManifest" in payload:
            st.mgmt.older_manifest = bool(payload["olderManifest"])
    handler.send(200, {"ok": True})
    return True
