"""The fake analytics service's catalogue: dataverses, datasets, indexes,
links and their connections, behind the statements and the link endpoint.

Statements (POST /query/service, "statement" of the body):
  CREATE DATAVERSE dv [IF NOT EXISTS]      24039 exists
  DROP DATAVERSE dv [IF EXISTS]            24034 missing
  CREATE DATASET [IF NOT EXISTS] [dv.]`ds` ON `bucket` [WHERE ...]
                                           24040 exists, 24034 no dataverse
  DROP DATASET [dv.]`ds` [IF EXISTS]       24025 missing
  CREATE INDEX `i` [IF NOT EXISTS] ON [dv.]`ds` (path:type,...)
                                           24048 exists, 24025 no dataset
  DROP INDEX [dv.]`ds`.`i` [IF EXISTS]     24047 missing
  CONNECT LINK / DISCONNECT LINK [dv.]`l`  24006 unknown link ("Local" is
                                           every dataverse's own)
  SELECT d.* FROM Metadata.`Dataset` d WHERE d.DataverseName <> "Metadata"
  SELECT d.* FROM Metadata.`Index` d WHERE d.DataverseName <> "Metadata"
A dataverse is written as backticked parts joined by "."; its name is the
parts joined by "/". "Default" always exists. Any other statement gets the
service's default answer (an empty result).

Management requests on the analytics listener:
  GET /analytics/node/agg/stats/remaining  {dataverse: {dataset: count}}
      (each dataset's count, 0 unless set by the control below)
  /analytics/link[/<dv>[/<name>]]  POST creates (24055 exists), PUT
      replaces, DELETE drops (24006 unknown), all from a form (dataverse and
      name in the form when the path has none; 24034 unknown dataverse);
      GET lists (query "dataverse", "name", "type"). Stored links keep every
      form member; listings never return the secrets.

Control: POST /_fake/services/analytics/pending {"dataverse": d, "dataset":
s, "count": n}; GET /_fake/services/analytics/catalogue.
"""

import json
import re
from urllib.parse import parse_qs, unquote

SECRETS = {"password", "clientKey", "secretAccessKey", "sessionToken", "connectionString",
           "accountKey", "sharedAccessSignature"}

_DV = r"((?:`[^`]*`)(?:\.`[^`]*`)*)"
_QUAL = r"((?:`[^`]*`\.)*`[^`]*`)"
_STATEMENTS = [
    ("create_dv", re.compile(r"^CREATE DATAVERSE %s (IF NOT EXISTS)?$" % _DV)),
    ("drop_dv", re.compile(r"^DROP DATAVERSE %s (IF EXISTS)?$" % _DV)),
    ("create_ds", re.compile(
        r"^CREATE DATASET (IF NOT EXISTS)? %s ON `([^`]*)` (WHERE .*)?$" % _QUAL, re.S | re.I)),
    ("drop_ds", re.compile(r"^DROP DATASET %s (IF EXISTS)?$" % _QUAL)),
    ("create_ix", re.compile(r"^CREATE INDEX `([^`]*)` (IF NOT EXISTS)? ON %s \((.*)\)$" % _QUAL)),
    ("drop_ix", re.compile(r"^DROP INDEX %s (IF EXISTS)?$" % _QUAL)),
    ("connect", re.compile(r"^(CONNECT|DISCONNECT) LINK %s$" % _QUAL)),
]
_LIST_DS = 'SELECT d.* FROM Metadata.`Dataset` d WHERE d.DataverseName <> "Metadata"'
_LIST_IX = 'SELECT d.* FROM Metadata.`Index` d WHERE d.DataverseName <> "Metadata"'
_LINK = re.compile(r"^/analytics/link(?:/([^/]+)(?:/([^/]+))?)?$")
PENDING = "/analytics/node/agg/stats/remaining"


class Failure(Exception):
    def __init__(self, code, msg):
        super().__init__(msg)
        self.code = code
        self.msg = msg


def _parts(quoted):
    """The names of a dotted run of backticked names."""
    return re.findall(r"`([^`]*)`", quoted)


class Catalogue:
    def __init__(self):
        self.reset()

    def reset(self):
        self.dataverses = {"Default"}
        self.datasets = {}  # (dataverse, name) -> row
        self.indexes = {}  # (dataverse, dataset, name) -> row
        self.links = {}  # (dataverse, name) -> stored form members
        self.connected = set()  # (dataverse, link)
        self.pending_counts = {}  # (dataverse, dataset) -> count

    def _split(self, quoted):
        parts = _parts(quoted)
        return "/".join(parts[:-1]) or "Default", parts[-1]

    def _need_dataverse(self, dv):
        if dv not in self.dataverses:
            raise Failure(24034, "Cannot find dataverse with name %s" % dv)

    def run(self, statement):
        """The rows of a catalogue statement, None for any other, or Failure."""
        if statement == _LIST_DS:
            return [dict(r) for _, r in sorted(self.datasets.items())]
        if statement == _LIST_IX:
            return [dict(r) for _, r in sorted(self.indexes.items())]
        for kind, pattern in _STATEMENTS:
            m = pattern.match(statement)
            if m:
                return getattr(self, "_" + kind)(m)
        return None

    def _create_dv(self, m):
        dv = "/".join(_parts(m.group(1)))
        if dv in self.dataverses:
            if m.group(2):
                return []
            raise Failure(24039, "A dataverse with this name %s already exists." % dv)
        self.dataverses.add(dv)
        return []

    def _drop_dv(self, m):
        dv = "/".join(_parts(m.group(1)))
        if dv not in self.dataverses:
            if m.group(2):
                return []
            raise Failure(24034, "Cannot find dataverse with name %s" % dv)
        self.dataverses.discard(dv)
        for table in (self.datasets, self.indexes, self.links):
            for key in [k for k in table if k[0] == dv]:
                del table[key]
        return []

    def _create_ds(self, m):
        dv, name = self._split(m.group(2))
        self._need_dataverse(dv)
        if (dv, name) in self.datasets:
            if m.group(1):
                return []
            raise Failure(24040, "A dataset with name %s already exists" % name)
        self.datasets[(dv, name)] = {"DatasetName": name, "DataverseName": dv,
                                     "LinkName": "Local", "BucketName": m.group(3),
                                     "Condition": m.group(4) or ""}
        return []

    def _drop_ds(self, m):
        dv, name = self._split(m.group(1))
        if (dv, name) not in self.datasets:
            if m.group(2):
                return []
            raise Failure(24025, "Cannot find dataset with name %s" % name)
        del self.datasets[(dv, name)]
        for key in [k for k in self.indexes if k[:2] == (dv, name)]:
            del self.indexes[key]
        return []

    def _create_ix(self, m):
        index = m.group(1)
        dv, ds = self._split(m.group(3))
        if (dv, ds) not in self.datasets:
            raise Failure(24025, "Cannot find dataset with name %s" % ds)
        if (dv, ds, index) in self.indexes:
            if m.group(2):
                return []
            raise Failure(24048, "An index with this name %s already exists" % index)
        self.indexes[(dv, ds, index)] = {"IndexName": index, "DatasetName": ds,
                                         "DataverseName": dv, "IsPrimary": False,
                                         "SearchKey": m.group(4).split(",")}
        return []

    def _drop_ix(self, m):
        parts = _parts(m.group(1))
        dv, ds, index = "/".join(parts[:-2]) or "Default", parts[-2], parts[-1]
        if (dv, ds, index) not in self.indexes:
            if m.group(2):
                return []
            raise Failure(24047, "Cannot find index with name %s" % index)
        del self.indexes[(dv, ds, index)]
        return []

    def _connect(self, m):
        dv, link = self._split(m.group(2))
        self._need_dataverse(dv)
        if link != "Local" and (dv, link) not in self.links:
            raise Failure(24006, "Link %s does not exist" % link)
        if m.group(1) == "CONNECT":
            self.connected.add((dv, link))
        else:
            self.connected.discard((dv, link))
        return []

    def pending(self):
        out = {}
        for dv, name in self.datasets:
            out.setdefault(dv, {})[name] = self.pending_counts.get((dv, name), 0)
        return out

    def _listed(self, stored):
        entry = {k: v for k, v in stored.items() if k not in SECRETS}
        if entry.get("type") == "halden":
            entry["activeHostname"] = entry.pop("hostname", "")
        return entry

    def link(self, method, path, query, body):
        """(status, answer) of a link request."""
        m = _LINK.match(path)
        if not m:
            return 404, {"error": "not found"}
        dv = unquote(m.group(1)) if m.group(1) else None
        name = unquote(m.group(2)) if m.group(2) else None
        if method == "GET":
            q = {k: v[0] for k, v in parse_qs(query).items()}
            dv = dv or q.get("dataverse")
            name = name or q.get("name")
            found = [self._listed(s) for (d, n), s in sorted(self.links.items())
                     if (dv is None or d == dv) and (name is None or n == name)
                     and ("type" not in q or s.get("type") == q["type"])]
            return 200, found
        form = {k: v[0] for k, v in parse_qs(body.decode(), keep_blank_values=True).items()}
        dv = dv or form.pop("dataverse", "")
        name = name or form.pop("name", "")
        if dv not in self.dataverses:
            return 400, {"errors": [{"code": 24034, "msg": "Cannot find dataverse with name %s"
                                     % dv}], "status": "fatal"}
        key = (dv, name)
        if method == "DELETE" or (method == "PUT" and key not in self.links):
            if key not in self.links:
                return 400, {"errors": [{"code": 24006, "msg": "Link %s does not exist" % name}],
                             "status": "fatal"}
        if method == "DELETE":
            del self.links[key]
            return 200, ""
        if method == "POST" and key in self.links:
            return 400, {"errors": [{"code": 24055, "msg": "Link %s already exists" % name}],
                         "status": "fatal"}
        if method not in ("POST", "PUT"):
            return 404, {"error": "not found"}
        self.links[key] = dict(form, dataverse=dv, name=name)
        return 200, ""


def handle(handler, catalogue, method, path, query, body):
    """Answers a catalogue request; False when the path is none of them."""
    if path == PENDING and method == "GET":
        handler.send(200, catalogue.pending())
        return True
    if _LINK.match(path):
        status, answer = catalogue.link(method, path, query, body)
        handler.send(status, answer)
        return True
    return False


def statement_answer(catalogue, body):
    """The script-like answer ({"rows"} or {"status", "body"}) of a query
    body, or None when it holds no statement."""
    try:
        statement = json.loads(body).get("statement")
    except (ValueError, AttributeError):
        return None
    if not isinstance(statement, str):
        return None
    try:
        rows = catalogue.run(statement)
        return None if rows is None else {"rows": rows}
    except Failure as f:
        return {"status": 400, "body": {"errors": [{"code": f.code, "msg": f.msg}],
                                        "status": "fatal"}}
