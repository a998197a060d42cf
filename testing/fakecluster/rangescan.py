"""Range scans of the fake KV service: 0xda creates a scan of one vbucket
from its JSON body, 0xdb continues it on the creating connection within the
request's item and byte limits, 0xdc cancels it.

A continue answers with several replies: "rangeScanChunk" items (2 by
default) per success reply, then the last one with 0xa6 (more items remain)
or 0xa7 (the scan is complete). Document values are sent snappy-compressed
when the description sets "rangeScanSnappy".
"""

import base64
import json
import os
import random
import struct

CREATE, CONTINUE, CANCEL = 0xDA, 0xDB, 0xDC
SUCCESS, KEY_NOT_FOUND, EINVAL = 0x00, 0x01, 0x04
MORE, COMPLETE, VB_UUID_NOT_EQUAL, UNKNOWN_COLLECTION = 0xA6, 0xA7, 0xA8, 0x88


def uleb128(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def encode_item(key, value, flags, expiry, seqno, cas, datatype):
    return (struct.pack(">IIQQB", flags, expiry, seqno, cas, datatype) + uleb128(len(key)) + key +
            uleb128(len(value)) + value)


class Scan:
    def __init__(self, keys, keys_only):
        self.keys = keys  # (collection id, key) in scan order
        self.keys_only = keys_only


def in_range(key, r):
    def bound(name):
        return base64.b64decode(r[name]) if name in r else None
    start, excl_start = bound("start"), bound("excl_start")
    end, excl_end = bound("end"), bound("excl_end")
    if start is not None and key < start:
        return False
    if excl_start is not None and key <= excl_start:
        return False
    if end is not None and key > end:
        return False
    if excl_end is not None and key >= excl_end:
        return False
    return True


def create(st, req, vbucket_of, vbuuid):
    """(status, value) for 0xda. REQUIRES: the state lock."""
    try:
        body = json.loads(req.value)
        cid = int(body.get("collection", "0"), 16)
    except ValueError:
        return EINVAL, b"", None
    if cid not in st.collections().values():
        return UNKNOWN_COLLECTION, b"", None
    snap = body.get("snapshot_requirements")
    if snap is not None and int(snap.get("vb_uuid", "0")) != vbuuid:
        return VB_UUID_NOT_EQUAL, b"", None
    keys = sorted(k for (c, k) in st.docs if c == cid and
                  vbucket_of(k, st.num_vbuckets()) == req.vbucket)
    if "range" in body:
        keys = [k for k in keys if in_range(k, body["range"])]
    elif "sampling" in body:
        s = body["sampling"]
        rnd = random.Random(s.get("seed", 0))
        keys = rnd.sample(keys, min(int(s["samples"]), len(keys)))
    if not keys:
        return KEY_NOT_FOUND, b"", None
    return SUCCESS, os.urandom(16), Scan([(cid, k) for k in keys], bool(body.get("key_only")))


def continue_scan(st, scans, req, reply, compress):
    """The replies of one 0xdb, joined. REQUIRES: the state lock."""
    if len(req.extras) != 28:
        return reply(req, EINVAL)
    uuid = req.extras[:16]
    max_count, _, max_bytes = struct.unpack(">III", req.extras[16:28])
    scan = scans.get(uuid)
    if scan is None:
        return reply(req, KEY_NOT_FOUND)
    chunk = max(int(st.config.get("rangeScanChunk", 2)), 1)
    snappy = bool(st.config.get("rangeScanSnappy"))
    kind = struct.pack(">I", 0 if scan.keys_only else 1)
    items, sent_bytes = [], 0
    while scan.keys and (not max_count or len(items) < max_count) and \
            (not max_bytes or sent_bytes < max_bytes):
        doc_id = scan.keys.pop(0)
        doc = st.docs.get(doc_id)
        if doc is None:
            continue  # deleted since the scan began
        key = doc_id[1]
        if scan.keys_only:
            item = uleb128(len(key)) + key
        else:
            value, flags, cas = doc
            datatype = 0
            if snappy:
                value, datatype = compress(value), 0x02
            item = encode_item(key, value, flags, st.expiry.get(doc_id, 0),
                               st.doc_seqnos.get(doc_id, 0), cas, datatype)
        items.append(item)
        sent_bytes += len(item)
    out = b""
    while len(items) > chunk:
        out += reply(req, SUCCESS, b"".join(items[:chunk]), extras=kind)
        items = items[chunk:]
    status = MORE if scan.keys else COMPLETE
    if status == COMPLETE:
        del scans[uuid]
    return out + reply(req, status, b"".join(items), extras=kind)
