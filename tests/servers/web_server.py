#!/usr/bin/python3
"""A stand-in for the maker's web service, the image service and an object store, all on 127.0.0.1.

usage: web_server.py --store DIR --files DIR --ready FILE [--cloud NAME] [--preset NAME]
                     [--control] --listen NAME CERT_AND_KEY_PEM|- [PORT] ...

Every listener serves every route below; each is HTTPS with its certificate, or plain HTTP for "-",
on PORT or (without one) a free port.
Once all listen, FILE receives one line "NAME PORT" per listener (and "control PORT" with --control),
written to a temporary name first. The store (SQLite and uploaded files) lives in --store and is kept
across restarts. The process ends by itself when its parent is gone.

Routes (JSON replies; refusals are 4xx with "ok": false and an "error" text):
  POST /tools/orvane-shot/api/register.php   {} -> 200 {"ok", "install_id", "delete_token"}
  POST /tools/orvane-shot/api/ticket.php     ext (png|jpg|webp), install_id, provider (2|3), token
                                             -> {"ok", "upload_url", "key", "url"[, "provider"]}
  POST /tools/orvane-shot/api/confirm.php    install_id, key, provider, token, url -> {"ok"}
  POST /tools/orvane-shot/api/delete.php     install_id, key, provider, token | install_id, public_id, token
  POST /tools/orvane-shot/api/sync.php       install_id, token, uploads (at most 50) -> {"ok", "stored"}
  PUT  /upload/<ticket>                      once per ticket, with the ticket's Content-Type -> 200
  GET  /o/<key>                              an uploaded object
  POST /v1_1/<cloud>/image/upload            multipart: upload_preset, public_id, file
                                             -> {"public_id", "secure_url", ...} or {"error": {"message"}}
  GET  /image/upload/<public id>.<format>    an uploaded image
  GET  /tools/orvane-shot/version.json, /tools/orvane-shot/OrvaneShot.exe   from --files
Every API call but register.php needs a registered install_id and its token; an installation deletes
only the object keys issued to it and the public ids under "<install_id>/".

Test control (only with --control; plain HTTP on its own port, 127.0.0.1). Requests are grouped in
scopes: the listeners given on the command line form the scope "default", and each
POST /control/scope makes a new scope with its own listeners (web, image, objects, wronghost, rogue,
plain), faults and request log, so that tests running side by side do not see each other's traffic.
  POST /control/scope              body {} or settings -> {"scope", "ports": {name: port}, "hosts": {...}}
  POST /control/settings?scope=S   {"upload_listener": "objects"|"wronghost"|"rogue"|"plain",
                                    "ticket_provider": 2|3|null}
  POST /control/fault?scope=S      one fault for the next request(s) of one endpoint:
       {"endpoint": "register.php"|"ticket.php"|"confirm.php"|"delete.php"|"sync.php"|"put"|"image"|
                    "object"|"image-file"|"version.json"|"OrvaneShot.exe"|"other" (anything else,
                    CONNECT included: a client that goes through a proxy shows up there),
        "times": 1 (-1: until reset), "process": true (false: the request has no effect and the
        reply starts as 200 {"ok": true}),
        "status": 201, "json": any value (replaces the reply), "body": "text", "body_hex": "ff00",
        "merge": {members added to the reply object}, "omit": ["member", ...],
        "size": exact reply size in bytes (an object reply is padded with a "padding" member;
                a longer reply is cut),
        "headers": {"Location": "..."}, "hold": seconds (until then or /control/release),
        "slow": seconds over which the reply trickles out, "close": true (no reply at all)}
  POST /control/release?scope=S    {"endpoint": E}: held requests of E answer now
  POST /control/reset?scope=S      clears faults, settings and the request log
  POST /control/close?scope=S      ends a scope made by POST /control/scope and its listeners
  PUT  /control/update-file?scope=S&name=version.json|OrvaneShot.exe   (raw body): what that scope
                                   serves instead of the --files folder's file; DELETE goes back to it
  GET  /control/requests?scope=S[&endpoint=E]
       -> {"counts": {endpoint: n}, "requests": [{"endpoint", "listener", "method", "path", "headers",
           "status", "body" (JSON endpoints, text), "size", "sha256", "parts" (image: name, filename,
           type, size, sha256, value of text parts)}]}
  GET  /control/store?install_id=X -> {"objects", "images", "confirmations", "synced"} of one installation
"""
import argparse
import email.parser
import email.policy
import hashlib
import hmac
import http.server
import json
import os
import re
import secrets
import sqlite3
import ssl
import sys
import threading
import time
import urllib.parse

API = "/tools/orvane-shot/api/"
UPDATES = "/tools/orvane-shot/"
UPDATE_FILES = {"version.json": ("version.json", "application/json"),
                "OrvaneShot.exe": ("OrvaneShot.exe", "application/octet-stream")}
EXT_TYPES = {"png": "image/png", "jpg": "image/jpeg", "webp": "image/webp"}
TYPE_FORMATS = {"image/png": "png", "image/jpeg": "jpg", "image/webp": "webp"}
JSON_CAP = 64 * 1024
MAX_SYNC = 50
PUBLIC_ID = re.compile(r"[A-Za-z0-9_-]{1,64}/[A-Za-z0-9_-]{1,64}")
SCOPE_LISTENERS = ("web", "image", "objects", "wronghost", "rogue", "plain")
ENDPOINTS = ("register.php", "ticket.php", "confirm.php", "delete.php", "sync.php", "put", "object",
             "image", "image-file", "version.json", "OrvaneShot.exe", "other")


class Refusal(Exception):
    """A request the service turns down: the status and the reply to send."""

    def __init__(self, status, body, close=False):
        super().__init__(status)
        self.status, self.body, self.close = status, body, close


def api_refusal(status, text, close=False):
    return Refusal(status, {"ok": False, "error": text}, close)


def image_refusal(status, text, close=False):
    return Refusal(status, {"error": {"message": text}}, close)


class Reply:
    def __init__(self, status=200, body=b"", ctype="application/json", headers=None, path=None):
        self.status, self.body, self.ctype = status, body, ctype
        self.headers = dict(headers or {})
        self.path = path  # a file streamed as the body


def now():
    return int(time.time())


def token_hash(token):
    return hashlib.sha256(token.encode("utf-8")).hexdigest()


# ---- Store ---------------------------------------------------------------------------------------

class Store:
    """SQLite rows and uploaded files. Every request value reaches SQL only as a bound parameter, and
    files get names the store makes up."""

    def __init__(self, folder):
        self.folder = folder
        self.files = os.path.join(folder, "files")
        os.makedirs(self.files, exist_ok=True)
        self.lock = threading.Lock()
        self.db = sqlite3.connect(os.path.join(folder, "service.db"), check_same_thread=False,
                                  isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.executescript("""
            CREATE TABLE IF NOT EXISTS installations(
                install_id TEXT PRIMARY KEY, token_hash TEXT NOT NULL, created_at INTEGER NOT NULL);
            CREATE TABLE IF NOT EXISTS objects(
                object_key TEXT PRIMARY KEY, ticket TEXT UNIQUE NOT NULL, install_id TEXT NOT NULL,
                provider INTEGER NOT NULL, content_type TEXT NOT NULL,
                state TEXT NOT NULL,  -- issued, receiving, stored, failed
                file TEXT, size INTEGER, sha256 TEXT, created_at INTEGER NOT NULL);
            CREATE TABLE IF NOT EXISTS images(
                public_id TEXT PRIMARY KEY, owner TEXT NOT NULL, file TEXT NOT NULL,
                content_type TEXT NOT NULL, format TEXT NOT NULL, size INTEGER NOT NULL,
                sha256 TEXT NOT NULL, original_filename TEXT, created_at INTEGER NOT NULL);
            CREATE TABLE IF NOT EXISTS confirmations(
                id INTEGER PRIMARY KEY, install_id TEXT NOT NULL, provider INTEGER NOT NULL,
                upload_key TEXT NOT NULL, url TEXT, at INTEGER NOT NULL);
            CREATE TABLE IF NOT EXISTS synced(
                install_id TEXT NOT NULL, provider INTEGER NOT NULL, upload_key TEXT NOT NULL,
                url TEXT, created_at INTEGER, PRIMARY KEY(install_id, provider, upload_key));
        """)

    def run(self, sql, params=()):
        with self.lock:
            cur = self.db.execute(sql, params)
            return cur.fetchall(), cur.rowcount

    def rows(self, sql, params=()):
        return self.run(sql, params)[0]

    def row(self, sql, params=()):
        found = self.rows(sql, params)
        return found[0] if found else None

    def new_file(self):
        name = secrets.token_hex(16)
        return name, os.path.join(self.files, name)

    def file_path(self, name):
        return os.path.join(self.files, name)

    def remove_file(self, name):
        if name:
            try:
                os.remove(self.file_path(name))
            except FileNotFoundError:
                pass


# ---- Scopes: listeners, faults and the request log of one test ---------------------------------

class Fault:
    KINDS = {"endpoint": str, "times": int, "process": bool, "status": int, "body": str, "body_hex": str,
             "merge": dict, "omit": list, "size": int, "headers": dict, "hold": (int, float),
             "slow": (int, float), "close": bool}

    def __init__(self, spec):
        if not isinstance(spec, dict) or spec.get("endpoint") not in ENDPOINTS:
            raise ValueError("a fault needs a known \"endpoint\"")
        for name, value in spec.items():
            if name == "json":
                continue
            kind = self.KINDS.get(name)
            if kind is None or not isinstance(value, kind) or (kind is not bool and isinstance(value, bool)):
                raise ValueError("fault member \"%s\" is unknown or of the wrong type" % name)
        if not 100 <= spec.get("status", 200) <= 599 or spec.get("size", 0) < 0:
            raise ValueError("status or size out of range")
        if spec.get("hold", 0) < 0 or spec.get("slow", 0) < 0:
            raise ValueError("hold and slow are seconds")
        bytes.fromhex(spec.get("body_hex", ""))
        self.spec = spec
        self.times = int(spec.get("times", 1))
        self.released = threading.Event()

    def __getattr__(self, name):
        return self.spec.get(name)


class Scope:
    def __init__(self, name):
        self.name = name
        self.lock = threading.Lock()
        self.listeners = {}  # name -> (server, scheme)
        self.faults = {}
        self.held = []
        self.log = []
        self.settings = self.default_settings()
        self.update_files = {}  # name -> bytes served instead of the --files folder's file

    @staticmethod
    def default_settings():
        return {"upload_listener": "objects", "ticket_provider": None}

    def port(self, listener):
        return self.listeners[listener][0].server_address[1]

    def origin(self, listener):
        server, scheme = self.listeners[listener]
        return "%s://localhost:%d" % (scheme, server.server_address[1])

    def info(self):
        ports = {name: self.port(name) for name in self.listeners}
        return {"scope": self.name, "ports": ports,
                "hosts": {name: "localhost:%d" % port for name, port in ports.items()},
                "settings": self.settings}

    def set(self, settings):
        if not isinstance(settings, dict):
            raise ValueError("settings are an object")
        listener = settings.get("upload_listener", self.settings["upload_listener"])
        provider = settings.get("ticket_provider", self.settings["ticket_provider"])
        if listener not in self.listeners:
            raise ValueError("no such listener")
        if provider not in (None, 2, 3):
            raise ValueError("ticket_provider is 2, 3 or null")
        with self.lock:
            self.settings = {"upload_listener": listener, "ticket_provider": provider}

    def add_fault(self, fault):
        with self.lock:
            self.faults.setdefault(fault.endpoint, []).append(fault)

    def take_fault(self, endpoint):
        with self.lock:
            queue = self.faults.get(endpoint)
            if not queue:
                return None
            fault = queue[0]
            if fault.times > 0:
                fault.times -= 1
                if fault.times == 0:
                    queue.pop(0)
            if fault.hold:
                self.held.append((endpoint, fault))
            return fault

    def release(self, endpoint):
        with self.lock:
            for name, fault in self.held:
                if endpoint in (None, name):
                    fault.released.set()
            self.held = [(n, f) for n, f in self.held if not f.released.is_set()]

    def reset(self):
        self.release(None)
        with self.lock:
            self.faults, self.log = {}, []
            self.settings = self.default_settings()

    def record(self, entry):
        with self.lock:
            self.log.append(entry)

    def requests(self, endpoint):
        with self.lock:
            counts = {}
            for entry in self.log:
                counts[entry["endpoint"]] = counts.get(entry["endpoint"], 0) + 1
            chosen = [e for e in self.log if endpoint in (None, e["endpoint"])]
            return {"counts": counts, "requests": json.loads(json.dumps(chosen))}


# ---- The service ---------------------------------------------------------------------------------

class Service:
    def __init__(self, args):
        self.store = Store(args.store)
        self.files = args.files
        self.cloud = args.cloud
        self.preset = args.preset
        self.max_object = args.max_object
        self.max_image = args.max_image
        self.pems = {}
        self.scopes = {}
        self.made = 0
        self.lock = threading.Lock()

    # Listeners ---------------------------------------------------------------------------------

    def listen(self, scope, name, pem, port=0):
        context = None
        if pem != "-":
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.minimum_version = ssl.TLSVersion.TLSv1_2
            context.load_cert_chain(pem)
        server = TlsServer(("127.0.0.1", port), ServiceHandler, context)
        server.service, server.scope, server.listener = self, scope, name
        scope.listeners[name] = (server, "https" if context else "http")
        threading.Thread(target=server.serve_forever, daemon=True).start()

    def new_scope(self, settings):
        with self.lock:
            self.made += 1
            name = "s%d" % self.made
            scope = self.scopes[name] = Scope(name)
        for listener in SCOPE_LISTENERS:
            self.listen(scope, listener, self.pems[listener])
        scope.set(settings or {})
        return scope

    def close_scope(self, scope):
        scope.release(None)
        with self.lock:
            self.scopes.pop(scope.name, None)
        for server, _ in scope.listeners.values():
            server.shutdown()
            server.server_close()

    # Dispatch ----------------------------------------------------------------------------------

    def route(self, method, path):
        """The endpoint name and the function answering it; the rest of the path as its argument."""
        if path.startswith(API):
            name = path[len(API):]
            if name in ("register.php", "ticket.php", "confirm.php", "delete.php", "sync.php"):
                if method != "POST":
                    return name, None, None
                return name, getattr(self, name[:-4]), None
        if path.startswith(UPDATES) and path[len(UPDATES):] in UPDATE_FILES:
            name = path[len(UPDATES):]
            return name, (self.update_file if method == "GET" else None), name
        if path.startswith("/upload/"):
            return "put", (self.put if method == "PUT" else None), path[len("/upload/"):]
        if path.startswith("/o/"):
            return "object", (self.get_object if method == "GET" else None), path[len("/o/"):]
        match = re.fullmatch(r"/v1_1/([^/]+)/image/upload", path)
        if match:
            return "image", (self.image_upload if method == "POST" else None), match.group(1)
        if path.startswith("/image/upload/"):
            return "image-file", (self.get_image if method == "GET" else None), path[len("/image/upload/"):]
        return "other", None, None

    # JSON API ----------------------------------------------------------------------------------

    def json_request(self, request):
        if request.headers.get("Content-Type", "").split(";")[0].strip().lower() != "application/json":
            raise api_refusal(415, "The request must be JSON.", close=True)
        raw = request.read_body(JSON_CAP, api_refusal)
        request.entry["body"] = raw.decode("utf-8", "replace")
        try:
            body = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError, RecursionError):
            # Python's parser gives up on nesting deeper than its recursion limit: such a body is
            # refused like any other that cannot be read, rather than dropping the connection.
            raise api_refusal(400, "The request is not valid JSON.")
        if not isinstance(body, dict):
            raise api_refusal(400, "The request must be a JSON object.")
        return body

    @staticmethod
    def text(body, name, required=True):
        value = body.get(name)
        if value is None and not required:
            return None
        if not isinstance(value, str) or not value:
            raise api_refusal(400, "\"%s\" must be a non-empty text." % name)
        return value

    @staticmethod
    def integer(body, name, allowed=None, required=True):
        value = body.get(name)
        if value is None and not required:
            return None
        if not isinstance(value, int) or isinstance(value, bool) or (allowed and value not in allowed):
            raise api_refusal(400, "\"%s\" is not a valid number here." % name)
        return value

    def installation(self, body):
        install_id = self.text(body, "install_id")
        token = self.text(body, "token")
        row = self.store.row("SELECT token_hash FROM installations WHERE install_id = ?", (install_id,))
        # Compare against something even for an unknown id, so the answer takes as long either way.
        stored = row[0] if row else token_hash(secrets.token_hex(16))
        if not hmac.compare_digest(stored, token_hash(token)) or not row:
            raise api_refusal(401, "The installation is not registered or the token is wrong.")
        return install_id

    def register(self, request, _):
        body = self.json_request(request)
        if body:
            raise api_refusal(400, "Registration takes an empty object.")
        install_id = secrets.token_hex(16)
        token = secrets.token_urlsafe(32)
        self.store.run("INSERT INTO installations(install_id, token_hash, created_at) VALUES(?, ?, ?)",
                       (install_id, token_hash(token), now()))
        return Reply(200, {"ok": True, "install_id": install_id, "delete_token": token})

    def ticket(self, request, _):
        body = self.json_request(request)
        install_id = self.installation(body)
        ext = self.text(body, "ext")
        if ext not in EXT_TYPES:
            raise api_refusal(400, "Only png, jpg and webp files are accepted.")
        requested = self.integer(body, "provider", (2, 3))
        scope = request.server.scope
        provider = scope.settings["ticket_provider"] or requested
        key = "shots/%s.%s" % (secrets.token_hex(16), ext)
        ticket = secrets.token_urlsafe(24)
        self.store.run("INSERT INTO objects(object_key, ticket, install_id, provider, content_type, state,"
                       " created_at) VALUES(?, ?, ?, ?, ?, 'issued', ?)",
                       (key, ticket, install_id, provider, EXT_TYPES[ext], now()))
        reply = {"ok": True, "upload_url": "%s/upload/%s" % (scope.origin(self.upload_listener(request)), ticket),
                 "key": key, "url": "%s/o/%s" % (scope.origin(self.link_listener(request, "objects")), key)}
        if provider != requested:
            reply["provider"] = provider
        return Reply(200, reply)

    @staticmethod
    def link_listener(request, wanted):
        # A hand-started service may have a single listener: links then point back at it.
        return wanted if wanted in request.server.scope.listeners else request.server.listener

    def upload_listener(self, request):
        return self.link_listener(request, request.server.scope.settings["upload_listener"])

    def owned(self, install_id, provider, key):
        if provider == 1:
            return self.store.row("SELECT file FROM images WHERE public_id = ? AND owner = ?", (key, install_id))
        return self.store.row("SELECT file FROM objects WHERE object_key = ? AND install_id = ? AND provider = ?",
                              (key, install_id, provider))

    def confirm(self, request, _):
        body = self.json_request(request)
        install_id = self.installation(body)
        provider = self.integer(body, "provider", (1, 2, 3))
        key = self.text(body, "key")
        url = body.get("url")
        if url is not None and not isinstance(url, str):
            raise api_refusal(400, "\"url\" must be a text.")
        if not self.owned(install_id, provider, key):
            raise api_refusal(404, "This installation has no such upload.")
        self.store.run("INSERT INTO confirmations(install_id, provider, upload_key, url, at) VALUES(?, ?, ?, ?, ?)",
                       (install_id, provider, key, url, now()))
        return Reply(200, {"ok": True})

    def delete(self, request, _):
        body = self.json_request(request)
        install_id = self.installation(body)
        if ("key" in body) == ("public_id" in body):
            raise api_refusal(400, "Name either \"key\" with \"provider\" or \"public_id\".")
        if "public_id" in body:
            public_id = self.text(body, "public_id")
            found = self.owned(install_id, 1, public_id)
            if not found:
                raise api_refusal(404, "This installation has no such upload.")
            self.store.run("DELETE FROM images WHERE public_id = ? AND owner = ?", (public_id, install_id))
        else:
            provider = self.integer(body, "provider", (2, 3))
            key = self.text(body, "key")
            found = self.owned(install_id, provider, key)
            if not found:
                raise api_refusal(404, "This installation has no such upload.")
            self.store.run("DELETE FROM objects WHERE object_key = ? AND install_id = ?", (key, install_id))
        self.store.remove_file(found[0])
        return Reply(200, {"ok": True})

    def sync(self, request, _):
        body = self.json_request(request)
        install_id = self.installation(body)
        uploads = body.get("uploads")
        if not isinstance(uploads, list):
            raise api_refusal(400, "\"uploads\" must be an array.")
        if len(uploads) > MAX_SYNC:
            raise api_refusal(400, "At most %d uploads per request." % MAX_SYNC)
        rows = []
        for upload in uploads:
            if not isinstance(upload, dict):
                raise api_refusal(400, "Each upload must be an object.")
            provider = self.integer(upload, "provider", (1, 2, 3))
            key = self.text(upload, "key")
            url = upload.get("url")
            created = self.integer(upload, "created_at", required=False)
            if url is not None and not isinstance(url, str):
                raise api_refusal(400, "\"url\" must be a text.")
            rows.append((install_id, provider, key, url, created))
        with self.store.lock:
            self.store.db.execute("BEGIN")
            try:
                self.store.db.executemany("INSERT OR REPLACE INTO synced(install_id, provider, upload_key, url,"
                                          " created_at) VALUES(?, ?, ?, ?, ?)", rows)
                self.store.db.execute("COMMIT")
            except sqlite3.Error:
                self.store.db.execute("ROLLBACK")
                raise
        return Reply(200, {"ok": True, "stored": len(rows)})

    # Object store ------------------------------------------------------------------------------

    def put(self, request, ticket):
        row = self.store.row("SELECT object_key, content_type, state FROM objects WHERE ticket = ?", (ticket,))
        if not row:
            raise api_refusal(404, "No such upload URL.", close=True)
        key, ctype, state = row
        if state != "issued":
            raise api_refusal(409, "This upload URL has been used.", close=True)
        if request.headers.get("Content-Type", "").strip().lower() != ctype:
            raise api_refusal(415, "The Content-Type must be %s." % ctype, close=True)
        length = request.content_length(self.max_object, api_refusal)
        _, claimed = self.store.run("UPDATE objects SET state = 'receiving' WHERE ticket = ? AND state = 'issued'",
                                    (ticket,))
        if claimed != 1:
            raise api_refusal(409, "This upload URL has been used.", close=True)
        name, path = self.store.new_file()
        digest = hashlib.sha256()
        received = 0
        try:
            with open(path, "wb") as out:
                while received < length:
                    chunk = request.rfile.read(min(1 << 20, length - received))
                    if not chunk:
                        break
                    digest.update(chunk)
                    out.write(chunk)
                    received += len(chunk)
        finally:
            if received != length:
                # The ticket stays spent: a broken upload is not silently completed by a second one.
                self.store.remove_file(name)
                self.store.run("UPDATE objects SET state = 'failed' WHERE ticket = ?", (ticket,))
        request.body_read = True
        if received != length:
            raise api_refusal(400, "The upload ended early.", close=True)
        request.entry.update(size=received, sha256=digest.hexdigest())
        self.store.run("UPDATE objects SET state = 'stored', file = ?, size = ?, sha256 = ? WHERE ticket = ?",
                       (name, received, digest.hexdigest(), ticket))
        return Reply(200, b"", "text/plain", {"ETag": '"%s"' % digest.hexdigest()[:32]})

    def get_object(self, request, key):
        row = self.store.row("SELECT file, content_type FROM objects WHERE object_key = ? AND state = 'stored'",
                             (urllib.parse.unquote(key),))
        if not row:
            raise Refusal(404, b"Not found.")
        return Reply(200, None, row[1], path=self.store.file_path(row[0]))

    # Image service -----------------------------------------------------------------------------

    def image_upload(self, request, cloud):
        if urllib.parse.unquote(cloud) != self.cloud:
            raise image_refusal(404, "Unknown cloud name.", close=True)
        ctype = request.headers.get("Content-Type", "")
        if not ctype.lower().startswith("multipart/form-data") or "boundary=" not in ctype:
            raise image_refusal(400, "The upload must be multipart/form-data.", close=True)
        raw = request.read_body(self.max_image, image_refusal)
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + ctype.encode("latin-1") + b"\r\n\r\n" + raw)
        if not message.is_multipart():
            raise image_refusal(400, "The form could not be read.")
        parts, fields, upload = [], {}, None
        for part in message.iter_parts():
            name = part.get_param("name", header="content-disposition")
            data = part.get_payload(decode=True) or b""
            summary = {"name": name, "filename": part.get_filename(), "type": part.get_content_type()
                       if part.get("Content-Type") else None, "size": len(data),
                       "sha256": hashlib.sha256(data).hexdigest()}
            if name == "file" and upload is None:
                upload = (part, data)
            elif part.get_filename() is None and len(data) <= 1024:
                summary["value"] = data.decode("utf-8", "replace")
                fields.setdefault(name, summary["value"])
            parts.append(summary)
        request.entry["parts"] = parts
        if not fields.get("upload_preset"):
            raise image_refusal(400, "Upload preset must be specified when using unsigned upload")
        if fields["upload_preset"] != self.preset:
            raise image_refusal(400, "Upload preset not found")
        if upload is None:
            raise image_refusal(400, "Missing required parameter - file")
        part, data = upload
        fmt = TYPE_FORMATS.get(part.get_content_type())
        if fmt is None or not data:
            raise image_refusal(400, "Invalid image file")
        public_id = fields.get("public_id") or "anonymous/%s" % secrets.token_hex(16).upper()
        if not PUBLIC_ID.fullmatch(public_id):
            raise image_refusal(400, "Invalid public_id")
        name, path = self.store.new_file()
        with open(path, "wb") as out:
            out.write(data)
        digest = hashlib.sha256(data).hexdigest()
        try:
            self.store.run("INSERT INTO images(public_id, owner, file, content_type, format, size, sha256,"
                           " original_filename, created_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           (public_id, public_id.split("/")[0], name, part.get_content_type(), fmt, len(data),
                            digest, part.get_filename(), now()))
        except sqlite3.IntegrityError:
            self.store.remove_file(name)
            raise image_refusal(409, "Resource already exists")
        link = "%s/image/upload/%s.%s" % (request.server.scope.origin(self.link_listener(request, "image")),
                                          public_id, fmt)
        return Reply(200, {"asset_id": secrets.token_hex(16), "public_id": public_id, "version": now(),
                           "format": fmt, "resource_type": "image", "type": "upload", "bytes": len(data),
                           "created_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                           "original_filename": os.path.splitext(part.get_filename() or "file")[0],
                           "url": "http" + link[link.index(":"):], "secure_url": link})

    def get_image(self, request, name):
        public_id, _, fmt = urllib.parse.unquote(name).rpartition(".")
        row = self.store.row("SELECT file, content_type FROM images WHERE public_id = ? AND format = ?",
                             (public_id, fmt))
        if not row:
            raise Refusal(404, b"Not found.")
        return Reply(200, None, row[1], path=self.store.file_path(row[0]))

    # Update files ------------------------------------------------------------------------------

    def update_file(self, request, name):
        file_name, ctype = UPDATE_FILES[name]
        own = request.server.scope.update_files.get(name)
        if own is not None:
            return Reply(200, own, ctype)
        path = os.path.join(self.files, file_name)
        if not os.path.isfile(path):
            raise Refusal(404, b"Not found.")
        return Reply(200, None, ctype, path=path)


# ---- HTTP ----------------------------------------------------------------------------------------

class TlsServer(http.server.ThreadingHTTPServer):
    """The TLS handshake runs on the connection's own thread, so a slow or refusing client holds up
    nobody else."""
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, address, handler, context):
        self.context = context
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        if not self.context:
            return super().finish_request(request, client_address)
        request.settimeout(30)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            tls.close()

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, TimeoutError)):
            super().handle_error(request, client_address)


class ServiceHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "OrvaneShotStandIn/1"
    timeout = 120

    def log_message(self, fmt, *args):
        sys.stderr.write("[web] %s %s\n" % (self.server.listener, fmt % args))

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def do_CONNECT(self):
        # Logged like any request, so that a client that wrongly goes through a proxy shows up.
        self.dispatch("CONNECT")

    def content_length(self, cap, refusal):
        if "Transfer-Encoding" in self.headers:
            raise refusal(411, "A Content-Length is required.", close=True)
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            raise refusal(411, "A Content-Length is required.", close=True)
        if length < 0:
            raise refusal(400, "Bad Content-Length.", close=True)
        if length > cap:
            raise refusal(413, "The request is too large.", close=True)
        self.entry["size"] = length
        self.send_continue()
        return length

    def handle_expect_100(self):
        # "100 Continue" waits until the request has passed its checks: a refused body is never sent.
        self.expect_continue = True
        return True

    def send_continue(self):
        if self.expect_continue:
            self.expect_continue = False
            self.send_response_only(100)
            self.end_headers()

    def read_body(self, cap, refusal):
        length = self.content_length(cap, refusal)
        body = self.rfile.read(length)
        if len(body) != length:
            raise refusal(400, "The request body ended early.", close=True)
        self.body_read = True
        self.entry["sha256"] = hashlib.sha256(body).hexdigest()
        return body

    expect_continue = False

    def dispatch(self, method):
        try:
            self.answer_request(method)
        finally:
            self.expect_continue = False

    def answer_request(self, method):
        service, scope = self.server.service, self.server.scope
        path = urllib.parse.urlsplit(self.path).path
        endpoint, answer, argument = service.route(method, path)
        self.body_read = False
        self.entry = {"endpoint": endpoint, "listener": self.server.listener, "method": method, "path": path,
                      "headers": {k.lower(): v for k, v in self.headers.items()}, "status": None, "body": None,
                      "size": None, "sha256": None}
        scope.record(self.entry)
        fault = scope.take_fault(endpoint)
        if fault and fault.hold:
            fault.released.wait(float(fault.hold))
        if fault and fault.close:
            self.close_connection = True
            self.entry["status"] = 0
            return
        close = False
        try:
            if answer is None:
                raise Refusal(404 if endpoint == "other" else 405, b"Not here.", close=True)
            if fault and fault.process is False:
                self.drain()
                reply = Reply(200, {"ok": True})
            else:
                reply = answer(self, argument)
        except Refusal as refused:
            reply = Reply(refused.status, refused.body,
                          "application/json" if isinstance(refused.body, dict) else "text/plain")
            close = refused.close and not self.body_read
        if fault:
            reply = self.apply(fault, reply)
        self.send(reply, fault.slow if fault else None, close)

    def drain(self):
        # A request answered by a fault alone is still read and logged like one that was processed.
        self.send_continue()
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = 0
        digest, kept, size = hashlib.sha256(), b"", 0
        while size < length:
            chunk = self.rfile.read(min(length - size, 1 << 20))
            if not chunk:
                break
            digest.update(chunk)
            size += len(chunk)
            if size <= JSON_CAP:
                kept += chunk
        self.entry.update(size=size, sha256=digest.hexdigest())
        if self.entry["endpoint"].endswith(".php") and size <= JSON_CAP:
            self.entry["body"] = kept.decode("utf-8", "replace")
        self.body_read = True

    def apply(self, fault, reply):
        if fault.status is not None:
            reply.status = int(fault.status)
        if "json" in fault.spec:
            reply.body, reply.path, reply.ctype = fault.json, None, "application/json"
        if fault.body is not None:
            reply.body, reply.path = fault.body.encode("utf-8"), None
        if fault.body_hex is not None:
            reply.body, reply.path = bytes.fromhex(fault.body_hex), None
        if isinstance(reply.body, dict):
            reply.body.update(fault.merge or {})
            for name in fault.omit or []:
                reply.body.pop(name, None)
        reply.headers.update(fault.headers or {})
        if reply.status in (301, 302, 303, 307, 308) and "Location" not in reply.headers:
            reply.headers["Location"] = self.server.scope.origin(self.server.listener) + "/moved"
        if fault.size is not None:
            reply.body = self.sized(self.encode(reply), int(fault.size), isinstance(reply.body, dict))
            reply.path = None
        return reply

    @staticmethod
    def encode(reply):
        if reply.path:
            with open(reply.path, "rb") as f:
                return f.read()
        if isinstance(reply.body, (bytes, bytearray)):
            return bytes(reply.body)
        if isinstance(reply.body, str):
            return reply.body.encode("utf-8")
        return json.dumps(reply.body, separators=(",", ":"), ensure_ascii=False).encode("utf-8")

    @staticmethod
    def sized(body, size, is_object):
        if is_object and body.endswith(b"}"):
            filler = b',"padding":""}' if body != b"{}" else b'"padding":""}'
            base = body[:-1] + filler
            if len(base) <= size:
                return base[:-2] + b"x" * (size - len(base)) + b'"}'
        return (body + b" " * size)[:size]

    def send(self, reply, slow, close):
        body = None if reply.path and not slow else self.encode(reply)
        if body is not None:
            reply.path = None
        length = os.path.getsize(reply.path) if reply.path else len(body)
        no_body = reply.status in (204, 304) or reply.status < 200
        self.entry["status"] = reply.status
        try:
            self.send_response(reply.status)
            self.send_header("Content-Type", reply.ctype)
            for name, value in reply.headers.items():
                self.send_header(name, str(value))
            if not no_body:
                self.send_header("Content-Length", str(length))
            if close:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            if no_body:
                return
            if reply.path:
                with open(reply.path, "rb") as f:
                    while chunk := f.read(1 << 20):
                        self.wfile.write(chunk)
            elif slow:
                pieces = max(1, min(len(body), 20))
                step = -(-len(body) // pieces)
                for start in range(0, len(body), step):
                    self.wfile.write(body[start:start + step])
                    self.wfile.flush()
                    time.sleep(float(slow) / pieces)
            else:
                self.wfile.write(body)
            self.wfile.flush()
        except (ConnectionError, ssl.SSLError, TimeoutError):
            self.close_connection = True
            return
        if close:
            self.linger()

    def linger(self):
        # The client may still be sending the body we refused: read a little of it, so that our
        # answer reaches it before the connection closes under it.
        try:
            self.connection.settimeout(1)
            for _ in range(64):
                if not self.connection.recv(65536):
                    break
        except (OSError, ssl.SSLError):
            pass


# ---- Test control --------------------------------------------------------------------------------

class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, obj):
        body = json.dumps(obj, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def raw(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(length) if length else b""

    def body(self):
        raw = self.raw()
        return json.loads(raw) if raw.strip() else {}

    def do_PUT(self):
        self.handle_control("PUT")

    def do_DELETE(self):
        self.handle_control("DELETE")

    def do_GET(self):
        self.handle_control("GET")

    def do_POST(self):
        self.handle_control("POST")

    def handle_control(self, method):
        service = self.server.service
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        try:
            body = self.body() if method == "POST" else {}
            raw = self.raw() if method == "PUT" else b""
            if (method, url.path) == ("POST", "/control/scope"):
                return self.reply(200, service.new_scope(body).info())
            scope = service.scopes.get(query.get("scope", "default"))
            if scope is None:
                return self.reply(404, {"error": "no such scope"})
            if (method, url.path) == ("GET", "/control/scope"):
                return self.reply(200, scope.info())
            if (method, url.path) == ("POST", "/control/settings"):
                scope.set(body)
                return self.reply(200, scope.info())
            if (method, url.path) == ("POST", "/control/fault"):
                scope.add_fault(Fault(body))
                return self.reply(200, {"ok": True})
            if (method, url.path) == ("POST", "/control/release"):
                scope.release(body.get("endpoint"))
                return self.reply(200, {"ok": True})
            if (method, url.path) == ("POST", "/control/reset"):
                scope.reset()
                return self.reply(200, {"ok": True})
            if (method, url.path) == ("POST", "/control/close") and scope.name != "default":
                service.close_scope(scope)
                return self.reply(200, {"ok": True})
            if url.path == "/control/update-file" and method in ("PUT", "DELETE"):
                name = query.get("name")
                if name not in UPDATE_FILES:
                    raise ValueError("name is version.json or OrvaneShot.exe")
                with scope.lock:
                    if method == "PUT":
                        scope.update_files[name] = raw
                    else:
                        scope.update_files.pop(name, None)
                return self.reply(200, {"ok": True})
            if (method, url.path) == ("GET", "/control/requests"):
                return self.reply(200, scope.requests(query.get("endpoint")))
            if (method, url.path) == ("GET", "/control/store"):
                return self.reply(200, store_view(service.store, query.get("install_id", "")))
            return self.reply(404, {"error": "no such control"})
        except (ValueError, TypeError, KeyError) as e:
            return self.reply(400, {"error": str(e)})


def store_view(store, install_id):
    def dicts(sql, names):
        return [dict(zip(names, row)) for row in store.rows(sql, (install_id,))]

    return {
        "installation": bool(store.row("SELECT 1 FROM installations WHERE install_id = ?", (install_id,))),
        "objects": dicts("SELECT object_key, provider, content_type, state, size, sha256 FROM objects"
                         " WHERE install_id = ? ORDER BY created_at",
                         ["key", "provider", "content_type", "state", "size", "sha256"]),
        "images": dicts("SELECT public_id, content_type, format, size, sha256, original_filename FROM images"
                        " WHERE owner = ? ORDER BY created_at",
                        ["public_id", "content_type", "format", "size", "sha256", "original_filename"]),
        "confirmations": dicts("SELECT provider, upload_key, url FROM confirmations WHERE install_id = ? ORDER BY id",
                               ["provider", "key", "url"]),
        "synced": dicts("SELECT provider, upload_key, url, created_at FROM synced WHERE install_id = ?"
                        " ORDER BY upload_key", ["provider", "key", "url", "created_at"]),
    }


# ---- Start ---------------------------------------------------------------------------------------

def parse():
    p = argparse.ArgumentParser()
    p.add_argument("--store", required=True, help="folder of the service's database and uploaded files")
    p.add_argument("--files", required=True, help="folder holding version.json and OrvaneShot.exe")
    p.add_argument("--ready", required=True)
    p.add_argument("--cloud", default="orvaneshot-test")
    p.add_argument("--preset", default="orvaneshot")
    p.add_argument("--max-object", type=int, default=256 << 20)
    p.add_argument("--max-image", type=int, default=64 << 20)
    p.add_argument("--control", action="store_true", help="enable the test-control port and its faults")
    p.add_argument("--listen", nargs="+", action="append", required=True, metavar="NAME PEM [PORT]",
                   help="a listener: PEM is a certificate and key file, or - for plain HTTP; PORT 0 or none: a free one")
    return p.parse_args()


def main():
    args = parse()
    service = Service(args)
    default = service.scopes["default"] = Scope("default")
    for listener in args.listen:
        if len(listener) not in (2, 3):
            sys.exit("--listen takes NAME PEM [PORT]")
        name, pem = listener[:2]
        service.pems[name] = pem
        service.listen(default, name, pem, int(listener[2]) if len(listener) == 3 else 0)
    missing = [name for name in SCOPE_LISTENERS if name not in service.pems]
    lines = ["%s %d\n" % (name, default.port(name)) for name in default.listeners]
    if args.control:
        if missing:
            sys.exit("--control needs the listeners " + " ".join(missing))
        control = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ControlHandler)
        control.daemon_threads = True
        control.service = service
        threading.Thread(target=control.serve_forever, daemon=True).start()
        lines.append("control %d\n" % control.server_address[1])
    temp = args.ready + ".part"
    with open(temp, "w") as f:
        f.writelines(lines)
    os.replace(temp, args.ready)

    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(1)


if __name__ == "__main__":
    main()
