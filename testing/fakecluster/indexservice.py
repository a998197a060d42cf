"""The fake query service's SQL++ indexes: CREATE [PRIMARY] INDEX, DROP
[PRIMARY] INDEX, BUILD INDEX and the system:indexes listings, in the forms
the SDK's index managers write them.

An index created with {"defer_build":true} is "deferred"; BUILD INDEX makes
it "building", and it reads "online" after "buildListings" (1 unless set by
POST /_fake/query/indexes) listings have shown it building. The others are
"online" at once. Errors: an existing index 4300, a missing one 12004 (12016
for a primary one), both as code 5000 with the older messages after
{"legacyCodes": true}.

Listings pick indexes by their named parameters ($bucketName, $scopeName,
$collectionName): scoped indexes when the condition names bucket_id =
$bucketName, the bucket-level ones (no bucket_id) when it says IS MISSING.
"""

import re

_NAME = r"`([^`]*)`"
_KEYSPACE = _NAME + r"(?:\." + _NAME + r"\." + _NAME + r")?"
_CREATE = re.compile(r"^CREATE (PRIMARY )?INDEX(?: " + _NAME + r")? ON " + _KEYSPACE +
                     r"(?: \(([^)]*)\))?(?: WITH (\{.*\}))?$")
_DROP_ON = re.compile(r"^DROP INDEX " + _NAME + r" ON " + _KEYSPACE + r"$")
_DROP_DOT = re.compile(r"^DROP INDEX " + _NAME + r"\." + _NAME + r"$")
_DROP_PRIMARY = re.compile(r"^DROP PRIMARY INDEX ON " + _KEYSPACE + r"$")
_BUILD = re.compile(r"^BUILD INDEX ON " + _KEYSPACE + r"\(([^)]*)\)$")
_LIST = "SELECT `idx`.* FROM system:indexes AS idx WHERE "
_DEFERRED = "SELECT RAW name from system:indexes WHERE "


def _place(bucket, scope, collection):
    """The listing fields of an index on a keyspace."""
    if scope is None:
        return {"keyspace_id": bucket, "namespace_id": "default"}
    return {"bucket_id": bucket, "scope_id": scope, "keyspace_id": collection,
            "namespace_id": "default"}


def _same_place(idx, place):
    return all(idx.get(k) == place.get(k) for k in ("bucket_id", "scope_id", "keyspace_id"))


class IndexState:
    """Guarded by the query state's lock."""

    def __init__(self):
        self.reset()

    def reset(self):
        self.indexes = []
        self.build_listings = 1
        self.legacy_codes = False

    def configure(self, payload):
        if "buildListings" in payload:
            self.build_listings = int(payload["buildListings"])
        if "legacyCodes" in payload:
            self.legacy_codes = bool(payload["legacyCodes"])

    def _error(self, code, legacy_msg, msg):
        if self.legacy_codes:
            return [], [{"code": 5000, "msg": legacy_msg}]
        return [], [{"code": code, "msg": msg}]

    def _find(self, name, place):
        for idx in self.indexes:
            if idx["name"] == name and _same_place(idx, place):
                return idx
        return None

    def answer(self, statement, body):
        """(rows, errors) for an index statement, else None. REQUIRES: the
        query state's lock."""
        params = {k[1:]: v for k, v in body.items() if k.startswith("$")}
        m = _CREATE.match(statement)
        if m:
            primary, name, b, s, c, keys, with_ = m.groups()
            place = _place(b, s, c)
            name = name or "#primary"
            if self._find(name, place):
                return self._error(4300, "Index %s already exists" % name,
                                   "The index %s already exists." % name)
            deferred = bool(with_) and '"defer_build":true' in with_
            idx = {"name": name, "is_primary": bool(primary), "using": "gsi",
                   "state": "deferred" if deferred else "online",
                   "index_key": [k.strip() for k in keys.split(",")] if keys else []}
            idx.update(place)
            self.indexes.append(idx)
            return [], None
        for pattern, primary in ((_DROP_ON, False), (_DROP_DOT, False), (_DROP_PRIMARY, True)):
            m = pattern.match(statement)
            if not m:
                continue
            g = m.groups()
            if pattern is _DROP_DOT:
                name, place = g[1], _place(g[0], None, None)
            elif primary:
                name, place = "#primary", _place(*g)
            else:
                name, place = g[0], _place(*g[1:])
            idx = self._find(name, place)
            if idx is None:
                return self._error(12016 if primary else 12004, "Index %s not found" % name,
                                   "GSI index %s not found." % name)
            self.indexes.remove(idx)
            return [], None
        m = _BUILD.match(statement)
        if m:
            b, s, c, names = m.groups()
            place = _place(b, s, c)
            for name in re.findall(_NAME, names):
                idx = self._find(name, place)
                if idx is None:
                    return self._error(12004, "Index %s not found" % name,
                                       "GSI index %s not found." % name)
                idx["state"] = "building"
                idx["_left"] = self.build_listings
            return [], None
        if statement.startswith(_LIST):
            where = statement[len(_LIST):]
            picked = [i for i in self.indexes if self._picked(i, where, params)]
            for idx in picked:
                if idx["state"] == "building":
                    if idx["_left"] <= 0:
                        idx["state"] = "online"
                    else:
                        idx["_left"] -= 1
            picked.sort(key=lambda i: (not i["is_primary"], i["name"]))
            return [{k: v for k, v in i.items() if not k.startswith("_")} for i in picked], None
        if statement.startswith(_DEFERRED):
            where = statement[len(_DEFERRED):]
            return [i["name"] for i in self.indexes
                    if i["state"] == "deferred" and self._picked(i, where, params)], None
        return None

    @staticmethod
    def _picked(idx, where, params):
        if "bucket_id" in idx:
            if "bucket_id = $bucketName" not in where and "bucket_id=$bucketName" not in where:
                return False
            return idx["bucket_id"] == params.get("bucketName") and \
                ("scopeName" not in params or idx["scope_id"] == params["scopeName"]) and \
                ("collectionName" not in params or idx["keyspace_id"] == params["collectionName"])
        return "IS MISSING" in where and idx["keyspace_id"] == params.get("bucketName")
