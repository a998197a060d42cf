"""The query service's transactions, as far as the client's transaction
code needs them.

"BEGIN WORK" opens a transaction on the node that serves it (each query
listener has its own table) under the attempt id of the serialized attempt in
"txdata", and answers {"txid": ID}. Statements with "txid" find it there:
"EXECUTE __get", "__insert", "__update" and "__delete" (positional args:
keyspace "default:`b`.`s`.`c`", id, value) read the KV documents and buffer
writes; "COMMIT" applies the buffer and unstages the key-value writes that
the serialized attempt listed, in one step under the KV lock, provided no
document read or written changed since; otherwise it fails with a retryable
cause (code 17007) and drops the transaction. "ROLLBACK" drops it and strips
the listed staged writes. An unknown txid answers 17004. A statement with
"tximplicit" runs the same functions as a transaction of its own.
"""

import json
import re
import threading
import uuid

import kvservice

JSON_FLAGS = 0x02000000
_KEYSPACE = re.compile(r"^default:`([^`]*)`\.`([^`]*)`\.`([^`]*)`$")


class TxnError(Exception):
    def __init__(self, code, msg, cause=None):
        super().__init__(msg)
        self.code, self.msg, self.cause = code, msg, cause

    def descriptor(self):
        d = {"code": self.code, "msg": self.msg}
        if self.cause is not None:
            d["cause"] = self.cause
        return d


def _retryable(msg):
    return TxnError(17007, msg, {"cause": {"msg": msg}, "retry": True, "rollback": False,
                                 "raise": "failed"})


class Txn:
    def __init__(self, txid, serialized):
        self.txid = txid
        self.serialized = serialized or {}
        self.buffer = {}  # doc id -> new body bytes, or None for a delete
        self.seen = {}  # doc id -> the CAS first read (None: absent)
        self.local_cas = {}  # doc id -> the CAS handed out for a buffered write


class TxnTables:
    """Per query listener port: txid -> Txn."""

    def __init__(self):
        self.lock = threading.Lock()
        self.by_port = {}

    def table(self, port):
        return self.by_port.setdefault(port, {})


def _doc_id(kv, keyspace, key):
    m = _KEYSPACE.match(keyspace or "")
    if not m:
        raise TxnError(5000, "bad keyspace %r" % keyspace)
    scope = m.group(2) or "_default"
    coll = m.group(3) or "_default"
    cid = kv.collections().get(scope + "." + coll)
    if cid is None:
        raise TxnError(12003, "Keyspace not found %s" % keyspace)
    return (cid, key.encode())


def _foreign_stage(kv, doc_id, txn):
    staged = kv.xattrs.get(doc_id, {}).get("txn")
    if not isinstance(staged, dict):
        return False
    owner = staged.get("id", {}).get("atmpt")
    return owner != txn.serialized.get("id", {}).get("atmpt")


def _committed(kv, doc_id):
    kv.expire(doc_id)
    cur = kv.docs.get(doc_id)
    return (cur[0], cur[2]) if cur else (None, None)


def _current(kv, txn, doc_id):
    """(body, cas) as this transaction sees it; body None when absent."""
    if doc_id in txn.buffer:
        return txn.buffer[doc_id], txn.local_cas[doc_id]
    body, cas = _committed(kv, doc_id)
    txn.seen.setdefault(doc_id, cas)
    return body, cas


def _stage(kv, txn, doc_id, body):
    if _foreign_stage(kv, doc_id, txn):
        raise _retryable("write-write conflict on a document staged by another transaction")
    txn.buffer[doc_id] = body
    txn.local_cas[doc_id] = kv.new_cas()
    return txn.local_cas[doc_id]


def execute(kv, txn, statement, args, txdata):
    """Runs one transactional function on `txn`; returns its rows.
    REQUIRES: the KV lock."""
    name = statement.split()[1] if len(statement.split()) > 1 else ""
    if len(args) < 2 or not isinstance(args[1], str):
        raise TxnError(5000, "%s needs a keyspace and an id" % name)
    doc_id = _doc_id(kv, args[0], args[1])
    body, cas = _current(kv, txn, doc_id)
    if name == "__get":
        if body is None:
            raise TxnError(17014, "Key not found")
        return [{"scas": str(cas), "doc": json.loads(body)}]
    if name == "__insert":
        if body is not None:
            raise TxnError(17012, "Duplicate Key")
        value = json.dumps(args[2] if len(args) > 2 else None).encode()
        return [{"scas": str(_stage(kv, txn, doc_id, value))}]
    if name in ("__update", "__delete"):
        if body is None:
            raise TxnError(17014, "Key not found")
        want = (txdata or {}).get("scas")
        if want is not None and str(want) != str(cas):
            raise TxnError(17015, "CAS mismatch")
        if name == "__delete":
            _stage(kv, txn, doc_id, None)
            return []
        value = json.dumps(args[2] if len(args) > 2 else None).encode()
        new_cas = _stage(kv, txn, doc_id, value)
        return [{"scas": str(new_cas), "doc": args[2] if len(args) > 2 else None}]
    raise TxnError(5000, "no such function %s" % name)


def _store(kv, doc_id, body):
    """A committed write or delete. REQUIRES: the KV lock."""
    vb = kvservice.vbucket_of(doc_id[1], kv.num_vbuckets())
    cas = kv.new_cas()
    if body is None:
        kv.docs.pop(doc_id, None)
        kv.tombstones[doc_id] = cas
    else:
        kv.docs[doc_id] = (body, JSON_FLAGS, cas)
        kv.tombstones.pop(doc_id, None)
    kv.expiry.pop(doc_id, None)
    kv.xattrs.pop(doc_id, None)
    kv.doc_seqnos[doc_id] = kv.bump_seqno(vb)


def _finish_kv_writes(kv, txn, commit):
    """Unstages (or strips) what the attempt staged before it moved to the
    query service, and removes its ATR entry. REQUIRES: the KV lock."""
    s = txn.serialized
    attempt = s.get("id", {}).get("atmpt")
    for m in s.get("mutations", []):
        doc_id = _doc_id(kv, "default:`%s`.`%s`.`%s`" % (m.get("bkt"), m.get("scp"), m.get("coll")),
                         m.get("id", ""))
        staged = kv.xattrs.get(doc_id, {}).get("txn")
        if not isinstance(staged, dict) or staged.get("id", {}).get("atmpt") != attempt:
            continue
        op = staged.get("op", {})
        if commit and op.get("type") in ("insert", "replace"):
            _store(kv, doc_id, json.dumps(op.get("stgd")).encode())
        elif commit and op.get("type") == "remove":
            _store(kv, doc_id, None)
        else:
            kv.xattrs[doc_id].pop("txn", None)
            if doc_id in kv.docs:
                value, flags, _ = kv.docs[doc_id]
                kv.docs[doc_id] = (value, flags, kv.new_cas())
    atr = s.get("atr", {})
    if atr.get("id"):
        atr_doc = _doc_id(kv, "default:`%s`.`%s`.`%s`" % (atr.get("bkt"), atr.get("scp"),
                                                          atr.get("coll")), atr["id"])
        entries = kv.xattrs.get(atr_doc, {}).get("attempts")
        if isinstance(entries, dict) and entries.pop(attempt, None) is not None:
            if atr_doc in kv.docs:
                value, flags, _ = kv.docs[atr_doc]
                kv.docs[atr_doc] = (value, flags, kv.new_cas())


def commit(kv, txn):
    """Applies `txn` atomically or raises a retryable TxnError.
    REQUIRES: the KV lock."""
    for doc_id, cas in txn.seen.items():
        if _committed(kv, doc_id)[1] != cas:
            raise _retryable("a document changed since the transaction read it")
    for doc_id in txn.buffer:
        if _foreign_stage(kv, doc_id, txn):
            raise _retryable("write-write conflict on a document staged by another transaction")
    _finish_kv_writes(kv, txn, True)
    for doc_id, body in txn.buffer.items():
        _store(kv, doc_id, body)


def answer(kv, tables, port, body, statement):
    """Runs a transaction statement; returns (rows, error descriptors) or
    None when the statement is not one of them."""
    words = statement.strip().upper().split()
    txid = body.get("txid")
    implicit = bool(body.get("tximplicit"))
    is_exec = len(words) > 1 and words[0] == "EXECUTE" and words[1].startswith("__")
    try:
        if words == ["BEGIN", "WORK"]:
            serialized = body.get("txdata") or {}
            txid = serialized.get("id", {}).get("atmpt") or str(uuid.uuid4())
            with tables.lock:
                tables.table(port)[txid] = Txn(txid, serialized)
            return [{"txid": txid}], None
        txdata = body.get("txdata")
        if implicit:
            if not is_exec:
                return None
            txn = Txn("", {})
            with kv.lock:
                rows = execute(kv, txn, statement, body.get("args", []), txdata)
                commit(kv, txn)
            return rows, None
        if txid is None:
            return None
        with tables.lock:
            txn = tables.table(port).get(txid)
            if txn is not None and words and words[0] in ("COMMIT", "ROLLBACK"):
                del tables.table(port)[txid]
        if txn is None:
            raise TxnError(17004, "Transaction context not found for %s" % txid)
        if words == ["COMMIT"]:
            with kv.lock:
                commit(kv, txn)
            return [], None
        if words == ["ROLLBACK"]:
            with kv.lock:
                _finish_kv_writes(kv, txn, False)
            return [], None
        if is_exec:
            with kv.lock:
                return execute(kv, txn, statement, body.get("args", []), txdata), None
        return None
    except TxnError as e:
        return [], [e.descriptor()]
