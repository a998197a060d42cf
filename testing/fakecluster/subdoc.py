"""Sub-document commands of the fake key-value service: multi-path lookups
(0xd0) and mutations (0xd1) over JSON bodies and extended attributes.

Paths are members separated by dots and array indexes in brackets
("a.b[0]", "list[-1]"); a member in backticks is taken literally, with ``
for one backtick ("`a.b`" is the one member a.b). The first member of an extended-attribute path names
the attribute; "$document" is the virtual attribute of the document's
metadata.
"""

import json
import re
import struct

SUCCESS, KEY_NOT_FOUND, KEY_EXISTS, NOT_STORED = 0x00, 0x01, 0x02, 0x05
PATH_NOT_FOUND, PATH_MISMATCH, PATH_INVALID = 0xC0, 0xC1, 0xC2
CANT_INSERT, NOT_JSON, BAD_DELTA, PATH_EXISTS = 0xC5, 0xC6, 0xC8, 0xC9
MULTI_FAILURE, SUCCESS_DELETED, MULTI_FAILURE_DELETED = 0xCC, 0xCD, 0xD3
INVALID_COMBO = 0xCB

GET_DOC, SET_DOC, ADD_DOC, DELETE_DOC = 0x00, 0x01, 0x02, 0x04
GET, EXISTS, DICT_ADD, DICT_SET, DELETE, REPLACE = 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA
PUSH_LAST, PUSH_FIRST, INSERT, ADD_UNIQUE, COUNTER = 0xCB, 0xCC, 0xCD, 0xCE, 0xCF
GET_COUNT, REPLACE_BODY_WITH_XATTR = 0xD2, 0xD3

FLAG_MKDIR_P, FLAG_XATTR = 0x01, 0x04
DOC_MKDOC, DOC_ADD, DOC_ACCESS_DELETED, DOC_CREATE_AS_DELETED = 0x01, 0x02, 0x04, 0x08

_TOKEN = re.compile(r"`((?:[^`]|``)*)`|([^.\[\]`]+)|\[(-?\d+)\]|(\.)")


class PathError(Exception):
    def __init__(self, status):
        super().__init__(status)
        self.status = status


def parse_path(path):
    """The members and indexes of a path, in order."""
    if path == "":
        return []
    out, pos, want_member = [], 0, True
    while pos < len(path):
        m = _TOKEN.match(path, pos)
        if not m:
            raise PathError(PATH_INVALID)
        if m.group(1) is not None or m.group(2) is not None:
            if not want_member:
                raise PathError(PATH_INVALID)
            quoted = m.group(1)
            out.append(quoted.replace("``", "`") if quoted is not None else m.group(2))
            want_member = False
        elif m.group(3) is not None:
            if want_member and out:
                raise PathError(PATH_INVALID)
            out.append(int(m.group(3)))
            want_member = False
        else:
            if want_member:
                raise PathError(PATH_INVALID)
            want_member = True
        pos = m.end()
    if want_member:
        raise PathError(PATH_INVALID)
    return out


def _step(node, token):
    if isinstance(token, int):
        if not isinstance(node, list):
            raise PathError(PATH_MISMATCH)
        if not -len(node) <= token < len(node):
            raise PathError(PATH_NOT_FOUND)
        return node[token]
    if not isinstance(node, dict):
        raise PathError(PATH_MISMATCH)
    if token not in node:
        raise PathError(PATH_NOT_FOUND)
    return node[token]


def resolve(root, tokens):
    node = root
    for t in tokens:
        node = _step(node, t)
    return node


def parent_of(root, tokens, create):
    """The container holding the last token; missing objects are made when
    `create` is set."""
    node = root
    for t in tokens[:-1]:
        if create and isinstance(t, str) and isinstance(node, dict) and t not in node:
            node[t] = {}
        node = _step(node, t)
    return node


def _fragment(value):
    try:
        return json.loads(value)
    except ValueError:
        raise PathError(CANT_INSERT)


def _fragments(value):
    try:
        return json.loads("[" + value.decode() + "]")
    except ValueError:
        raise PathError(CANT_INSERT)


class Document:
    """One document as the sub-document commands see it."""

    def __init__(self, body, flags, cas, expiry, xattrs, deleted):
        self.body, self.flags, self.cas = body, flags, cas
        self.expiry, self.xattrs, self.deleted = expiry, xattrs, deleted

    def json_body(self):
        try:
            return json.loads(self.body or b"{}")
        except ValueError:
            raise PathError(NOT_JSON)

    def virtual(self):
        return {"CAS": "0x%016x" % self.cas, "exptime": self.expiry, "flags": self.flags,
                "value_bytes": len(self.body), "deleted": self.deleted}


def decode_lookup_specs(body):
    specs, off = [], 0
    while off < len(body):
        op, flags, plen = struct.unpack(">BBH", body[off:off + 4])
        specs.append((op, flags, body[off + 4:off + 4 + plen].decode()))
        off += 4 + plen
    return specs


def decode_mutation_specs(body):
    specs, off = [], 0
    while off < len(body):
        op, flags, plen, vlen = struct.unpack(">BBHI", body[off:off + 8])
        path = body[off + 8:off + 8 + plen].decode()
        value = body[off + 8 + plen:off + 8 + plen + vlen]
        specs.append((op, flags, path, value))
        off += 8 + plen + vlen
    return specs


def lookup_one(doc, op, flags, path):
    """(status, value) of one lookup spec."""
    try:
        if op == GET_DOC:
            return SUCCESS, doc.body
        tokens = parse_path(path)
        if flags & FLAG_XATTR:
            if not tokens:
                raise PathError(PATH_INVALID)
            root = {"$document": doc.virtual()} if tokens[0] == "$document" else doc.xattrs
        else:
            root = doc.json_body()
        node = resolve(root, tokens)
        if op == EXISTS:
            return SUCCESS, b""
        if op == GET_COUNT:
            if not isinstance(node, (list, dict)):
                raise PathError(PATH_MISMATCH)
            return SUCCESS, str(len(node)).encode()
        return SUCCESS, json.dumps(node, separators=(",", ":")).encode()
    except PathError as e:
        return e.status, b""


def lookup(doc, specs):
    """The overall status and body of a multi-path lookup."""
    results = [lookup_one(doc, *s) for s in specs]
    failed = any(status != SUCCESS for status, _ in results)
    if doc.deleted:
        overall = MULTI_FAILURE_DELETED if failed else SUCCESS_DELETED
    else:
        overall = MULTI_FAILURE if failed else SUCCESS
    body = b"".join(struct.pack(">HI", s, len(v)) + v for s, v in results)
    return overall, body


def _mutate_path(root, op, flags, tokens, value):
    """Applies one mutation spec to `root` in place; returns the reply value."""
    create = bool(flags & FLAG_MKDIR_P)
    if not tokens and op not in (PUSH_LAST, PUSH_FIRST, ADD_UNIQUE):
        raise PathError(PATH_INVALID)
    if op in (PUSH_LAST, PUSH_FIRST, ADD_UNIQUE) and (not tokens or isinstance(tokens[-1], str)):
        if tokens:
            parent = parent_of(root, tokens, create)
            if isinstance(parent, dict) and tokens[-1] not in parent and create:
                parent[tokens[-1]] = []
        target = resolve(root, tokens)
        if not isinstance(target, list):
            raise PathError(PATH_MISMATCH)
        items = _fragments(value)
        if op == ADD_UNIQUE:
            if len(items) != 1 or isinstance(items[0], (list, dict)):
                raise PathError(CANT_INSERT)
            if items[0] in target:
                raise PathError(PATH_EXISTS)
        if op == PUSH_FIRST:
            target[0:0] = items
        else:
            target.extend(items)
        return b""
    parent = parent_of(root, tokens, create)
    last = tokens[-1]
    if op == INSERT:
        if not isinstance(last, int) or not isinstance(parent, list):
            raise PathError(PATH_MISMATCH)
        if not 0 <= last <= len(parent):
            raise PathError(PATH_NOT_FOUND)
        parent[last:last] = _fragments(value)
        return b""
    if isinstance(last, int):
        if not isinstance(parent, list):
            raise PathError(PATH_MISMATCH)
        present = -len(parent) <= last < len(parent)
    else:
        if not isinstance(parent, dict):
            raise PathError(PATH_MISMATCH)
        present = last in parent
    if op == DICT_ADD and present:
        raise PathError(PATH_EXISTS)
    if op in (DELETE, REPLACE) and not present:
        raise PathError(PATH_NOT_FOUND)
    if op == DELETE:
        del parent[last]
        return b""
    if op == COUNTER:
        try:
            delta = int(value)
        except ValueError:
            raise PathError(BAD_DELTA)
        current = parent[last] if present else 0
        if not isinstance(current, int) or isinstance(current, bool):
            raise PathError(PATH_MISMATCH)
        parent[last] = current + delta
        return str(current + delta).encode()
    if op in (DICT_ADD, DICT_SET, REPLACE):
        if isinstance(last, int) and op != REPLACE:
            raise PathError(PATH_MISMATCH)
        parent[last] = _fragment(value)
        return b""
    raise PathError(INVALID_COMBO)


def mutate(doc, specs):
    """Applies the specs to `doc` in place, all or nothing. Returns
    (None, reply body) or (position, status) of the first failing spec."""
    body = doc.json_body() if doc.body or not doc.deleted else {}
    if not doc.body:
        # A document made by an array operation on its root is an array.
        first = next((sp for sp in specs if not sp[1] & FLAG_XATTR), None)
        if first and first[0] in (PUSH_LAST, PUSH_FIRST, ADD_UNIQUE) and first[2] == "":
            body = []
    xattrs = json.loads(json.dumps(doc.xattrs))
    new_body, out, delete_doc = None, b"", False
    for pos, (op, flags, path, value) in enumerate(specs):
        try:
            if op in (SET_DOC, ADD_DOC):
                new_body = bytes(value)
                continue
            if op == DELETE_DOC:
                new_body, delete_doc = b"", True
                continue
            tokens = parse_path(path)
            if op == REPLACE_BODY_WITH_XATTR:
                new_body = json.dumps(resolve(xattrs, tokens), separators=(",", ":")).encode()
                continue
            if flags & FLAG_XATTR:
                if not tokens or tokens[0] == "$document":
                    raise PathError(PATH_INVALID)
                result = _mutate_path(xattrs, op, flags | FLAG_MKDIR_P, tokens, value)
            else:
                result = _mutate_path(body, op, flags, tokens, value)
            if result:
                out += struct.pack(">BHI", pos, SUCCESS, len(result)) + result
        except PathError as e:
            return pos, e.status
    touched_body = any(not (f & FLAG_XATTR) and op not in (SET_DOC, ADD_DOC, DELETE_DOC,
                                                           REPLACE_BODY_WITH_XATTR)
                       for op, f, _, _ in specs)
    if new_body is not None:
        doc.body = new_body
    elif touched_body:
        doc.body = json.dumps(body, separators=(",", ":")).encode()
    doc.xattrs = xattrs
    doc.deleted = doc.deleted or delete_doc
    return None, out
