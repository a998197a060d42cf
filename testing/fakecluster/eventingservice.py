"""The fake cluster's eventing service, on a listener of its own (nodes
announce it as "eventingAdminPort").

  GET    /api/v1/functions                 every stored function
  GET    /api/v1/functions/F[?bucket=B&scope=S]
  POST   /api/v1/functions/F[?...]         store the body (its "function_scope"
                                           as sent): 200
  DELETE /api/v1/functions/F[?...]         200; a deployed one is refused
  POST   /api/v1/functions/F/deploy|undeploy|pause|resume[?...]
  GET    /api/v1/status                    {"apps": [...], "num_eventing_nodes": 1}

A function is named by F and the query's bucket and scope ("*" and "*"
without them). Refusals carry the service's error names: 404
ERR_APP_NOT_FOUND_TS for a missing function, 406 ERR_APP_NOT_DEPLOYED for
undeploying, pausing or resuming one that is not deployed, 406
ERR_APP_NOT_UNDEPLOYED for dropping a deployed one.

Control API: GET /_fake/eventing/requests (method, path, body).
"""

import json
import re
import threading
from urllib.parse import parse_qs, unquote

_FUNCTION = re.compile(r"^/api/v1/functions/([^/]*)(/deploy|/undeploy|/pause|/resume)?$")


class EventingState:
    def __init__(self):
        self.lock = threading.Lock()
        self.functions = {}  # (bucket, scope, name) -> stored function object
        self.requests = []

    def reset(self):
        with self.lock:
            self.functions.clear()
            self.requests.clear()


def _refuse(handler, status, name, description):
    handler.send(status, {"name": name, "code": 1, "description": description})


def _status(fn):
    settings = fn.get("settings", {})
    deployed = bool(settings.get("deployment_status"))
    processing = bool(settings.get("processing_status"))
    app = {"name": fn.get("appname", ""),
           "composite_status": ("deployed" if processing else "paused") if deployed
           else "undeployed",
           "num_bootstrapping_nodes": 0, "num_deployed_nodes": 1 if deployed else 0,
           "deployment_status": deployed, "processing_status": processing}
    if "function_scope" in fn:
        app["function_scope"] = fn["function_scope"]
    return app


def handle(handler, state, method, raw_path, body):
    path, _, query = raw_path.partition("?")
    q = parse_qs(query)
    try:
        decoded = json.loads(body) if body else None
    except ValueError:
        decoded = body.decode(errors="replace")
    with state.lock:
        state.requests.append({"method": method, "path": raw_path, "body": decoded})
        if path == "/api/v1/functions" and method == "GET":
            return handler.send(200, list(state.functions.values()))
        if path == "/api/v1/status" and method == "GET":
            return handler.send(200, {"apps": [_status(f) for f in state.functions.values()],
                                      "num_eventing_nodes": 1})
        m = _FUNCTION.match(path)
        if not m:
            return handler.send(404, {"error": "not found"})
        key = (q.get("bucket", ["*"])[0], q.get("scope", ["*"])[0], unquote(m.group(1)))
        action = m.group(2)
        if action is None and method == "POST":
            if not isinstance(decoded, dict):
                return _refuse(handler, 400, "ERR_UNMARSHAL_RESP", "bad body")
            state.functions[key] = decoded
            return handler.send(200, {"code": 0, "info": {"status": "Stored function"}})
        fn = state.functions.get(key)
        if fn is None:
            return _refuse(handler, 404, "ERR_APP_NOT_FOUND_TS",
                           "Function %s not found" % key[2])
        settings = fn.setdefault("settings", {})
        deployed = bool(settings.get("deployment_status"))
        if action is None and method == "GET":
            return handler.send(200, fn)
        if action is None and method == "DELETE":
            if deployed:
                return _refuse(handler, 406, "ERR_APP_NOT_UNDEPLOYED",
                               "Function %s must be undeployed first" % key[2])
            del state.functions[key]
            return handler.send(200, {"code": 0})
        if method != "POST":
            return handler.send(404, {"error": "not found"})
        if action != "/deploy" and not deployed:
            return _refuse(handler, 406, "ERR_APP_NOT_DEPLOYED",
                           "Function %s is not deployed" % key[2])
        settings["deployment_status"] = action in ("/deploy", "/pause", "/resume")
        settings["processing_status"] = action in ("/deploy", "/resume")
        return handler.send(200, {"code": 0})


def control(handler, state, method, path, payload):
    if method == "GET" and path == "/_fake/eventing/requests":
        with state.lock:
            handler.send(200, state.requests)
        return True
    return False
