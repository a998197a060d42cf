"""Sub-document commands of the fake key-value service: multi-path lookups
(0xd0) and mutations (0xd1) over JSON bodies and extended attributes.

Paths are members separated by dots and array indexes in brackets
("a.b[0]", "list[-1]"); a member in backticks is taken literally, with ``
for one backtick ("`a.b`" is the one member a.b). The first member of an extended-attribute path names
the attribute; "$document" is the virtual attribute of the document's
metadata.
"""

import copy
import json
import re
import struct

SUCCESS, KEY_NOT_FOUND, KEY_EXISTS, NOT_STORED = 0x00, 0x01, 0x02, 0x05
PATH_NOT_FOUND, PATH_MISMATCH, PATH_INVALID = 0xC0, 0xC1, 0xC2
CANT_INSERT, NOT_JSON, BAD_DELTA, PATH_EXISTS = 0xC5, 0xC6, 0xC8, 0xC9
MULTI_FAILURE, SUCCESS_DELETED, MULTI_FAILURE_DELETED = 0xCC, 0xCD, 0xD3
INVALID_COMBO, UNKNOWN_MACRO, CANT_REVIVE = 0xCB, 0xD0, 0xD6

GET_DOC, SET_DOC, ADD_DOC, DELETE_DOC = 0x00, 0x01, 0x02, 0x04
GET, EXISTS, DICT_ADD, DICT_SET, DELETE, REPLACE = 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA
PUSH_LAST, PUSH_FIRST, INSERT, ADD_UNIQUE, COUNTER = 0xCB, 0xCC, 0xCD, 0xCE, 0xCF
GET_COUNT, REPLACE_BODY_WITH_XATTR = 0xD2, 0xD3

FLAG_MKDIR_P, FLAG_XATTR, FLAG_EXPAND_MACROS, FLAG_BINARY = 0x01, 0x04, 0x10, 0x20
DOC_MKDOC, DOC_ADD, DOC_ACCESS_DELETED, DOC_CREATE_AS_DELETED = 0x01, 0x02, 0x04, 0x08
DOC_REVIVE = 0x10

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


def _crc32c_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


_CRC32C = _crc32c_table()


def crc32c(data):
    c = 0xFFFFFFFF
    for b in data:
        c = _CRC32C[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


def _plain(node):
    """`node` without binary values, which are no part of any JSON text."""
    if isinstance(node, dict):
        return {k: _plain(v) for k, v in node.items() if not isinstance(v, bytes)}
    if isinstance(node, list):
        return [_plain(v) for v in node if not isinstance(v, bytes)]
    return node


class Document:
    """One document as the sub-document commands see it."""

    def __init__(self, body, flags, cas, expiry, xattrs, deleted, revid=0):
        self.body, self.flags, self.cas = body, flags, cas
        self.expiry, self.xattrs, self.deleted = expiry, xattrs, deleted
        self.revid = revid

    def json_body(self):
        try:
            return json.loads(self.body or b"{}")
        except ValueError:
            raise PathError(NOT_JSON)

    def virtual(self):
        return {"CAS": "0x%016x" % self.cas, "exptime": self.expiry, "flags": self.flags,
                "revid": str(self.revid), "value_bytes": len(self.body),
                "value_crc32c": "0x%08x" % crc32c(self.body), "deleted": self.deleted}


_CRC_PLACEHOLDER = "\x00value_crc32c\x00"


def macros(doc, cas):
    """The expansions of the macros a mutation of `doc` with the new `cas`
    may use, as JSON texts. The body checksum is filled in once the
    mutation's body is known."""
    return {"${Mutation.CAS}": json.dumps("0x" + cas.to_bytes(8, "little").hex()),
            "${Mutation.value_crc32c}": json.dumps(_CRC_PLACEHOLDER),
            "${$document.CAS}": json.dumps("0x%016x" % doc.cas),
            "${$document.exptime}": str(doc.expiry),
            "${$document.revid}": json.dumps(str(doc.revid))}


def _fill_crc(node, crc):
    if isinstance(node, dict):
        for k, v in node.items():
            if v == _CRC_PLACEHOLDER:
                node[k] = crc
            else:
                _fill_crc(v, crc)
    elif isinstance(node, list):
        for i, v in enumerate(node):
            if v == _CRC_PLACEHOLDER:
                node[i] = crc
            else:
                _fill_crc(v, crc)


def describe_request(opcode, extras, value):
    """The log's view of a sub-document request: document flags and specs
    (values as latin-1 text)."""
    doc_flags = extras[-1] if len(extras) in (1, 5, 9) else 0
    if opcode == 0xD0:
        specs = [{"op": op, "flags": f, "path": p} for op, f, p in decode_lookup_specs(value)]
    else:
        specs = [{"op": op, "flags": f, "path": p, "value": bytes(v).decode("latin-1")}
                 for op, f, p, v in decode_mutation_specs(value)]
    return {"docflags": doc_flags, "specs": specs}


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


def lookup_one(doc, op, flags, path, hlc_secs=0):
    """(status, value) of one lookup spec."""
    try:
        if op == GET_DOC:
            return SUCCESS, doc.body
        tokens = parse_path(path)
        if flags & FLAG_XATTR:
            if not tokens:
                raise PathError(PATH_INVALID)
            if tokens[0] == "$document":
                root = {"$document": doc.virtual()}
            elif tokens[0] == "$vbucket":
                root = {"$vbucket": {"HLC": {"now": str(hlc_secs), "mode": "real"}}}
            else:
                root = doc.xattrs
        else:
            root = doc.json_body()
        node = resolve(root, tokens)
        if isinstance(node, bytes):
            if not flags & FLAG_BINARY:
                raise PathError(PATH_MISMATCH)
            return SUCCESS, node
        if op == EXISTS:
            return SUCCESS, b""
        if op == GET_COUNT:
            if not isinstance(node, (list, dict)):
                raise PathError(PATH_MISMATCH)
            return SUCCESS, str(len(node)).encode()
        return SUCCESS, json.dumps(_plain(node), separators=(",", ":")).encode()
    except PathError as e:
        return e.status, b""


def lookup(doc, specs, hlc_secs=0):
    """The overall status and body of a multi-path lookup; `hlc_secs` is
    the vbucket clock that "$vbucket.HLC" shows."""
    results = [lookup_one(doc, *s, hlc_secs) for s in specs]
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
        parent[last] = bytes(value) if flags & FLAG_BINARY else _fragment(value)
        return b""
    raise PathError(INVALID_COMBO)


def _expand(value, expansions):
    try:
        name = json.loads(bytes(value))
    except ValueError:
        raise PathError(UNKNOWN_MACRO)
    if not isinstance(name, str) or name not in expansions:
        raise PathError(UNKNOWN_MACRO)
    return expansions[name].encode()


def mutate(doc, specs, expansions=None):
    """Applies the specs to `doc` in place, all or nothing. Returns
    (None, reply body) or (position, status) of the first failing spec.
    Specs with the expand-macros flag take their value from `expansions`
    (see macros)."""
    body = None  # parsed when a spec needs it: xattr-only mutations leave any body alone
    xattrs = copy.deepcopy(doc.xattrs)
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
                node = resolve(xattrs, tokens)
                if isinstance(node, bytes):
                    if not flags & FLAG_BINARY:
                        raise PathError(PATH_MISMATCH)
                    new_body = node
                else:
                    new_body = json.dumps(_plain(node), separators=(",", ":")).encode()
                continue
            if flags & FLAG_EXPAND_MACROS:
                if not flags & FLAG_XATTR:
                    raise PathError(INVALID_COMBO)
                value = _expand(value, expansions or {})
            if flags & FLAG_XATTR:
                if not tokens or tokens[0] in ("$document", "$vbucket"):
                    raise PathError(PATH_INVALID)
                result = _mutate_path(xattrs, op, flags | FLAG_MKDIR_P, tokens, value)
            else:
                if body is None:
                    body = doc.json_body() if doc.body or not doc.deleted else {}
                    if not doc.body:
                        # A document made by an array operation on its root is an array.
                        first = next((sp for sp in specs if not sp[1] & FLAG_XATTR), None)
                        if first and first[0] in (PUSH_LAST, PUSH_FIRST, ADD_UNIQUE) and \
                                first[2] == "":
                            body = []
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
    _fill_crc(xattrs, "0x%08x" % crc32c(b"" if delete_doc else doc.body))
    doc.xattrs = xattrs
    doc.deleted = doc.deleted or delete_doc
    return None, out
