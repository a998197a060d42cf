"""The fake cluster's role-based access control on the REST port.

  GET    /settings/rbac/users/D            the users of domain D
  GET    /settings/rbac/users/D/U          one user; 404 "Unknown user."
  PUT    /settings/rbac/users/D/U          from the form (name, password,
                                           groups, roles): 200
  DELETE /settings/rbac/users/D/U          200, or 404
  GET    /settings/rbac/groups[/G]         the groups, one group; 404
                                           "Unknown group."
  PUT    /settings/rbac/groups/G           from the form (description,
                                           ldap_group_ref, roles): 200
  DELETE /settings/rbac/groups/G           200, or 404
  GET    /settings/rbac/roles              the role catalogue
  POST   /controller/changePassword        sets the password of the user the
                                           request authenticated as: the REST
                                           port, the data services and the
                                           KV service then accept only it

A user's "roles" list each role once with its origins: {"type": "user"} for a
role given to the user, {"type": "group", "name": G} per group that gives it.
Role texts are read as name[bucket:scope:collection]; "scope_name" and
"collection_name" of a role bound to a bucket alone are "*".
"""

import re
import threading
import urllib.parse

_USERS = re.compile(r"^/settings/rbac/users/([^/]+)$")
_USER = re.compile(r"^/settings/rbac/users/([^/]+)/([^/]*)$")
_GROUPS = re.compile(r"^/settings/rbac/groups$")
_GROUP = re.compile(r"^/settings/rbac/groups/([^/]*)$")

ROLES = [
    {"role": "admin", "name": "Full Admin", "desc": "Can manage all cluster features."},
    {"role": "bucket_admin", "bucket_name": "*", "name": "Bucket Admin",
     "desc": "Can manage ALL bucket features for a given bucket."},
    {"role": "data_reader", "bucket_name": "*", "scope_name": "*", "collection_name": "*",
     "name": "Data Reader", "desc": "Can read data from a given bucket, scope or collection."},
]


class RbacState:
    def __init__(self):
        self.lock = threading.Lock()
        self.users = {}  # (domain, id) -> stored record
        self.groups = {}  # id -> stored record

    def reset(self):
        with self.lock:
            self.users.clear()
            self.groups.clear()


def parse_role(text):
    m = re.match(r"^([^\[]+)(?:\[([^\]]*)\])?$", text)
    if not m:
        return None
    role = {"role": m.group(1)}
    if m.group(2) is not None:
        parts = m.group(2).split(":")
        role["bucket_name"] = parts[0]
        role["scope_name"] = parts[1] if len(parts) > 1 else "*"
        role["collection_name"] = parts[2] if len(parts) > 2 else "*"
    return role


def _roles(form):
    text = form.get("roles", [""])[0]
    out = []
    for t in [t for t in text.split(",") if t]:
        role = parse_role(t)
        if role is None:
            return None, t
        out.append(role)
    return out, None


def _key(role):
    return tuple(role.get(k) for k in ("role", "bucket_name", "scope_name", "collection_name"))


def _user_view(state, rec):
    roles = []
    index = {}

    def add(role, origin):
        k = _key(role)
        if k not in index:
            index[k] = dict(role, origins=[])
            roles.append(index[k])
        index[k]["origins"].append(origin)

    for role in rec["roles"]:
        add(role, {"type": "user"})
    for g in rec["groups"]:
        for role in state.groups.get(g, {}).get("roles", []):
            add(role, {"type": "group", "name": g})
    return {"id": rec["id"], "domain": rec["domain"], "name": rec["name"], "roles": roles,
            "groups": rec["groups"], "external_groups": [],
            "password_change_date": "2024-03-01T10:00:00.000Z"}


def _record(handler, method, form, store, key, make, view, missing):
    """PUT (from the form's roles), DELETE or GET of one stored record."""
    if method == "PUT":
        roles, bad = _roles(form)
        if roles is None:
            return handler.send(400, {"errors": {"roles": "Malformed role: " + bad}})
        store[key] = make(roles)
        return handler.send(200, b"", content_type="text/plain")
    if key not in store:
        return handler.send(404, missing)
    if method == "DELETE":
        del store[key]
        return handler.send(200, b"", content_type="text/plain")
    handler.send(200, view(store[key]))


def handle(handler, st, method, path, body, user):
    """Answers an RBAC request; False for a path of another service."""
    state = st.rbac
    form = urllib.parse.parse_qs(body.decode(errors="replace"), keep_blank_values=True)
    if path == "/controller/changePassword" and method == "POST":
        password = form.get("password", [""])[0]
        if not password:
            handler.send(400, {"errors": {"password": "The password cannot be empty."}})
            return True
        with st.lock:
            st.config["users"][user]["password"] = password
        if st.kv is not None:
            with st.kv.lock:
                users = st.kv.config.setdefault("users", {})
                if user in users:
                    users[user] = password
        handler.send(200, b"", content_type="text/plain")
        return True
    if path == "/settings/rbac/roles" and method == "GET":
        handler.send(200, ROLES)
        return True
    unq = urllib.parse.unquote
    with state.lock:
        m = _USERS.match(path)
        if m and method == "GET":
            domain = unq(m.group(1))
            handler.send(200, [_user_view(state, r) for (d, _), r in sorted(state.users.items())
                               if d == domain])
            return True
        m = _USER.match(path)
        if m:
            key = (unq(m.group(1)), unq(m.group(2)))

            def user_record(roles):
                return {"id": key[1], "domain": key[0], "name": form.get("name", [""])[0],
                        "roles": roles,
                        "groups": [g for g in form.get("groups", [""])[0].split(",") if g]}
            _record(handler, method, form, state.users, key, user_record,
                    lambda rec: _user_view(state, rec), '"Unknown user."')
            return True
        if _GROUPS.match(path) and method == "GET":
            handler.send(200, [state.groups[g] for g in sorted(state.groups)])
            return True
        m = _GROUP.match(path)
        if m:
            name = unq(m.group(1))

            def group_record(roles):
                return {"id": name, "description": form.get("description", [""])[0],
                        "ldap_group_ref": form.get("ldap_group_ref", [""])[0], "roles": roles}
            _record(handler, method, form, state.groups, name, group_record, lambda rec: rec,
                    '"Unknown group."')
            return True
    return False
