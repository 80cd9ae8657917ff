#!/usr/bin/python3
"""Host-side tests of the web-service stand-in (web_server.py): each test class starts its own server
process with its own throwaway PKI and store, and talks to it over real TLS with the test CA."""
import hashlib
import http.client
import json
import os
import secrets
import shutil
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
API = "/tools/orvane-shot/api/"
PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 40 + b"\r\n--\r\n\n\r"


class Server:
    """One web_server.py process on a store folder that outlives it."""

    def __init__(self, root, store, control=True, max_object=1 << 20):
        self.root, self.store, self.control_enabled, self.max_object = root, store, control, max_object
        self.files = os.path.join(root, "files")
        os.makedirs(self.files, exist_ok=True)
        self.pki = os.path.join(root, "pki")
        if not os.path.exists(os.path.join(self.pki, "testca.pem")):
            subprocess.run(["sh", os.path.join(HERE, "make-pki.sh"), self.pki], check=True)
        self.context = ssl.create_default_context(cafile=os.path.join(self.pki, "testca.pem"))

    def start(self):
        ready = os.path.join(self.root, "ports")
        if os.path.exists(ready):
            os.remove(ready)
        pem = lambda name: os.path.join(self.pki, name + ".combined.pem")
        command = [sys.executable, os.path.join(HERE, "web_server.py"), "--store", self.store, "--files", self.files,
                   "--ready", ready, "--cloud", "testcloud", "--preset", "orvaneshot",
                   "--max-object", str(self.max_object), "--max-image", str(self.max_object)]
        for name, cert in (("web", "localhost"), ("image", "localhost"), ("objects", "localhost"),
                           ("wronghost", "wronghost"), ("rogue", "rogue")):
            command += ["--listen", name, pem(cert)]
        command += ["--listen", "plain", "-"]
        if self.control_enabled:
            command.append("--control")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(ready):
                break
            if self.process.poll() is not None:
                raise RuntimeError("the server did not start")
            time.sleep(0.1)
        with open(ready) as f:
            self.ports = {name: int(port) for name, port in (line.split() for line in f)}

    def stop(self):
        self.process.terminate()
        self.process.wait(10)

    # Requests -----------------------------------------------------------------------------------

    def request(self, method, path, body=b"", headers=None, listener="web", port=None):
        connection = http.client.HTTPSConnection("localhost", port or self.ports[listener], context=self.context,
                                                 timeout=30)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.read(), dict(response.getheaders())
        finally:
            connection.close()

    def api(self, endpoint, body, raw=None, port=None):
        data = raw if raw is not None else json.dumps(body).encode()
        status, reply, _ = self.request("POST", API + endpoint, data, {"Content-Type": "application/json"},
                                        port=port)
        try:
            return status, json.loads(reply)
        except ValueError:
            return status, reply

    def register(self):
        status, reply = self.api("register.php", {})
        assert status == 200 and reply["ok"] is True, (status, reply)
        return reply["install_id"], reply["delete_token"]

    def ticket(self, who, ext="png", provider=2, port=None):
        return self.api("ticket.php", {"ext": ext, "install_id": who[0], "provider": provider, "token": who[1]},
                        port=port)

    def put(self, url, data, ctype="image/png"):
        assert url.startswith("https://localhost:")
        port = int(url.split(":")[2].split("/")[0])
        path = url[url.index("/", len("https://")):]
        return self.request("PUT", path, data, {"Content-Type": ctype}, port=port)

    def image(self, fields, file=(PNG, "image/png", "shot.png"), cloud="testcloud", port=None):
        boundary = secrets.token_hex(12)
        body = b""
        for name, value in fields:
            body += b"--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n" % (
                boundary.encode(), name.encode(), value.encode())
        if file:
            data, ctype, filename = file
            body += (b"--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
                     b"Content-Type: %s\r\n\r\n" % (boundary.encode(), filename.encode(), ctype.encode())) + data + b"\r\n"
        body += b"--%s--\r\n" % boundary.encode()
        status, reply, _ = self.request("POST", "/v1_1/%s/image/upload" % cloud, body,
                                        {"Content-Type": "multipart/form-data; boundary=" + boundary},
                                        listener="image", port=port)
        return status, json.loads(reply)

    def control(self, method, path, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.ports["control"], timeout=30)
        try:
            data = json.dumps(body).encode() if body is not None else None
            connection.request(method, path, body=data, headers={"Content-Type": "application/json"})
            response = connection.getresponse()
            reply = json.loads(response.read())
            assert response.status == 200, reply
            return reply
        finally:
            connection.close()

    def upload_object(self, who, data=PNG, provider=2):
        status, ticket = self.ticket(who, provider=provider)
        assert status == 200, ticket
        status, _, _ = self.put(ticket["upload_url"], data)
        assert status == 200
        return ticket


class ServerTest(unittest.TestCase):
    control = True

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="web-server-test-")
        cls.server = Server(cls.root, os.path.join(cls.root, "store"), cls.control)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)


class IdentityAndTokens(ServerTest):
    def test_registrations_are_distinct_and_the_token_is_kept_only_as_a_hash(self):
        first, second = self.server.register(), self.server.register()
        self.assertNotEqual(first[0], second[0])
        self.assertNotEqual(first[1], second[1])
        self.assertGreaterEqual(len(first[1]), 32)
        database = os.path.join(self.server.store, "service.db")
        with sqlite3.connect(database) as db:
            stored = db.execute("SELECT token_hash FROM installations WHERE install_id = ?", (first[0],)).fetchone()
        self.assertEqual(stored[0], hashlib.sha256(first[1].encode()).hexdigest())
        for name in os.listdir(self.server.store):
            if os.path.isfile(os.path.join(self.server.store, name)):
                with open(os.path.join(self.server.store, name), "rb") as f:
                    self.assertNotIn(first[1].encode(), f.read(), name)

    def test_every_call_but_register_needs_the_installation_and_its_token(self):
        who = self.server.register()
        other = self.server.register()
        ticket = self.server.upload_object(who)
        calls = {
            "ticket.php": {"ext": "png", "provider": 2},
            "confirm.php": {"key": ticket["key"], "provider": 2, "url": ticket["url"]},
            "delete.php": {"key": ticket["key"], "provider": 2},
            "sync.php": {"uploads": []},
        }
        identities = [
            ({"install_id": who[0], "token": other[1]}, 401),   # another installation's token
            ({"install_id": who[0], "token": who[1] + "x"}, 401),
            ({"install_id": "nobody", "token": who[1]}, 401),
            ({"install_id": who[0]}, 400),
            ({"install_id": who[0], "token": ""}, 400),
            ({"install_id": who[0], "token": 7}, 400),
            ({"token": who[1]}, 400),
        ]
        for endpoint, body in calls.items():
            for identity, status in identities:
                with self.subTest(endpoint=endpoint, identity=identity):
                    code, reply = self.server.api(endpoint, dict(body, **identity))
                    self.assertEqual(code, status)
                    self.assertIs(reply["ok"], False)
                    self.assertIsInstance(reply["error"], str)
        # None of them took effect: the object is still there and unconfirmed.
        store = self.server.control("GET", "/control/store?install_id=" + who[0])
        self.assertEqual([o["state"] for o in store["objects"]], ["stored"])
        self.assertEqual(store["confirmations"], [])
        for endpoint, body in calls.items():
            with self.subTest(endpoint=endpoint, identity="own"):
                code, reply = self.server.api(endpoint, dict(body, install_id=who[0], token=who[1]))
                self.assertEqual((code, reply["ok"]), (200, True), reply)

    def test_register_takes_exactly_an_empty_json_object(self):
        cases = [(b'{"install_id":"x"}', "application/json", 400), (b"[]", "application/json", 400),
                 (b"{", "application/json", 400), (b"\xff{}", "application/json", 400),
                 (b"[" * 20000 + b"]" * 20000, "application/json", 400),  # deeper than the parser goes
                 (b'{"a":' * 10000 + b"1" + b"}" * 10000, "application/json", 400),
                 (b"{}", "text/plain", 415)]
        for raw, ctype, status in cases:
            with self.subTest(raw=raw, ctype=ctype):
                code, reply, _ = self.server.request("POST", API + "register.php", raw, {"Content-Type": ctype})
                self.assertEqual(code, status)
                self.assertIs(json.loads(reply)["ok"], False)


class ObjectStore(ServerTest):
    def test_ticket_checks_extension_and_provider(self):
        who = self.server.register()
        accepted = {"png": "image/png", "jpg": "image/jpeg", "webp": "image/webp"}
        for ext in ["png", "jpg", "webp", "jpeg", "PNG", "gif", "old\\capture", "png/../../service.db", "", 3]:
            for provider in [2, 3, 1, 4, "2", 2.0, True]:
                with self.subTest(ext=ext, provider=provider):
                    status, reply = self.server.ticket(who, ext, provider)
                    good = ext in accepted and type(provider) is int and provider in (2, 3)
                    self.assertEqual(status, 200 if good else 400, reply)
                    if good:
                        self.assertTrue(reply["key"].endswith("." + ext))
                        self.assertTrue(reply["upload_url"].startswith("https://localhost:"))
                        self.assertNotIn("provider", reply)

    def test_one_put_per_ticket_with_its_content_type_lands_byte_for_byte(self):
        who = self.server.register()
        status, ticket = self.server.ticket(who, "jpg")
        self.assertEqual(status, 200)
        url = ticket["upload_url"]
        self.assertEqual(self.server.put(url, PNG, "image/png")[0], 415)   # refused, ticket still good
        self.assertEqual(self.server.put(url, PNG, "image/jpeg")[0], 200)
        self.assertEqual(self.server.put(url, b"other bytes", "image/jpeg")[0], 409)
        public = ticket["url"]
        port = int(public.split(":")[2].split("/")[0])
        status, body, headers = self.server.request("GET", public[public.index("/", 8):], port=port)
        self.assertEqual((status, body, headers["Content-Type"]), (200, PNG, "image/jpeg"))
        self.assertEqual(self.server.put(url.rsplit("/", 1)[0] + "/not-a-ticket", PNG)[0], 404)

    def test_object_and_image_caps_answer_413_before_the_body(self):
        # Only the headers are sent: the answer must come without the server waiting for the body.
        who = self.server.register()
        status, ticket = self.server.ticket(who)
        url = ticket["upload_url"]
        port = int(url.split(":")[2].split("/")[0])
        cases = [("PUT", url[url.index("/", 8):], "image/png", self.server.max_object + 1, port),
                 ("POST", API + "ticket.php", "application/json", 64 * 1024 + 1, self.server.ports["web"]),
                 ("POST", "/v1_1/testcloud/image/upload", "multipart/form-data; boundary=x",
                  self.server.max_object + 1, self.server.ports["image"])]
        for method, path, ctype, length, port in cases:
            for expect in ("", "Expect: 100-continue\r\n"):
                with self.subTest(path=path, expect=expect):
                    raw = socket.create_connection(("127.0.0.1", port), timeout=5)
                    with self.server.context.wrap_socket(raw, server_hostname="localhost") as tls:
                        tls.sendall(("%s %s HTTP/1.1\r\nHost: localhost\r\nContent-Type: %s\r\n"
                                     "Content-Length: %d\r\n%s\r\n" % (method, path, ctype, length, expect)).encode())
                        head = tls.recv(4096)
                    self.assertTrue(head.startswith(b"HTTP/1.1 413 "), head[:40])
        # Under the cap a client that waits for "100 Continue" gets it, and then the answer.
        raw = socket.create_connection(("127.0.0.1", port), timeout=5)
        with self.server.context.wrap_socket(raw, server_hostname="localhost") as tls:
            tls.sendall(b"POST /v1_1/testcloud/image/upload HTTP/1.1\r\nHost: localhost\r\n"
                        b"Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 6\r\n"
                        b"Expect: 100-continue\r\n\r\n")
            self.assertTrue(tls.recv(4096).startswith(b"HTTP/1.1 100 "))
            tls.sendall(b"--x--\r\n"[:6])
            self.assertTrue(tls.recv(4096).startswith(b"HTTP/1.1 400 "))
        # The refused PUT did not spend the ticket.
        self.assertEqual(self.server.put(url, PNG)[0], 200)
        # A PUT of exactly the cap is taken.
        status, ticket = self.server.ticket(who)
        self.assertEqual(self.server.put(ticket["upload_url"], b"\0" * self.server.max_object)[0], 200)

    def test_a_put_without_a_length_is_refused(self):
        who = self.server.register()
        _, ticket = self.server.ticket(who)
        url = ticket["upload_url"]
        port = int(url.split(":")[2].split("/")[0])
        connection = http.client.HTTPSConnection("localhost", port, context=self.server.context, timeout=10)
        connection.request("PUT", url[url.index("/", 8):], body=iter([PNG]), headers={"Content-Type": "image/png"},
                           encode_chunked=True)
        self.assertEqual(connection.getresponse().status, 411)
        connection.close()
        self.assertEqual(self.server.put(url, PNG)[0], 200)

    def test_an_installation_deletes_only_what_it_uploaded(self):
        owner, stranger = self.server.register(), self.server.register()
        ticket = self.server.upload_object(owner)
        status, image = self.server.image([("upload_preset", "orvaneshot"), ("public_id", owner[0] + "/" + "A" * 32)])
        self.assertEqual(status, 200, image)
        attempts = [
            (stranger, {"key": ticket["key"], "provider": 2}),
            (stranger, {"public_id": image["public_id"]}),
            (owner, {"key": ticket["key"], "provider": 3}),             # recorded under 2
            (owner, {"key": "shots/" + ticket["key"].split("/")[1].upper(), "provider": 2}),
            (owner, {"public_id": "../" + image["public_id"]}),
            (owner, {"key": ticket["key"], "provider": 2, "public_id": image["public_id"]}),
        ]
        for who, body in attempts:
            with self.subTest(body=body, stranger=who is stranger):
                status, reply = self.server.api("delete.php", dict(body, install_id=who[0], token=who[1]))
                self.assertIn(status, (400, 404))
                self.assertIs(reply["ok"], False)
        store = self.server.control("GET", "/control/store?install_id=" + owner[0])
        self.assertEqual(len(store["objects"]), 1)
        self.assertEqual(len(store["images"]), 1)
        files = len(os.listdir(os.path.join(self.server.store, "files")))
        links = ((ticket["url"], "objects"), (image["secure_url"], "image"))
        for link, listener in links:
            self.assertEqual(self.server.request("GET", "/" + link.split("/", 3)[3], listener=listener)[0], 200)
        for body in ({"key": ticket["key"], "provider": 2}, {"public_id": image["public_id"]}):
            with self.subTest(own=body):
                status, reply = self.server.api("delete.php", dict(body, install_id=owner[0], token=owner[1]))
                self.assertEqual((status, reply), (200, {"ok": True}))
                status, reply = self.server.api("delete.php", dict(body, install_id=owner[0], token=owner[1]))
                self.assertEqual(status, 404)
        store = self.server.control("GET", "/control/store?install_id=" + owner[0])
        self.assertEqual((store["objects"], store["images"]), ([], []))
        self.assertEqual(len(os.listdir(os.path.join(self.server.store, "files"))), files - 2)
        for link, listener in links:
            self.assertEqual(self.server.request("GET", "/" + link.split("/", 3)[3], listener=listener)[0], 404)

    def test_confirm_and_sync_take_only_well_formed_uploads_of_their_own(self):
        who, other = self.server.register(), self.server.register()
        ticket = self.server.upload_object(who)
        theirs = self.server.upload_object(other)
        identity = {"install_id": who[0], "token": who[1]}
        confirms = [({"key": ticket["key"], "provider": 2, "url": ticket["url"]}, 200),
                    ({"key": theirs["key"], "provider": 2, "url": theirs["url"]}, 404),
                    ({"key": ticket["key"], "provider": 0, "url": ticket["url"]}, 400),
                    ({"key": "", "provider": 2, "url": ticket["url"]}, 400)]
        for body, status in confirms:
            with self.subTest(confirm=body):
                self.assertEqual(self.server.api("confirm.php", dict(body, **identity))[0], status)
        entry = {"provider": 1, "key": "k", "url": "https://x", "created_at": 1700000000}
        syncs = [([entry] * 50, 200), ([dict(entry, key=str(i)) for i in range(51)], 400),
                 ([{"provider": 2, "key": "bare"}], 200), ([dict(entry, provider=5)], 400),
                 ([dict(entry, created_at="soon")], 400), ([dict(entry, url=3)], 400), ("none", 400)]
        for uploads, status in syncs:
            with self.subTest(sync=str(uploads)[:60]):
                self.assertEqual(self.server.api("sync.php", dict(identity, uploads=uploads))[0], status)
        store = self.server.control("GET", "/control/store?install_id=" + who[0])
        self.assertEqual([c["key"] for c in store["confirmations"]], [ticket["key"]])
        self.assertEqual(sorted(s["key"] for s in store["synced"]), ["bare", "k"])


class ImageService(ServerTest):
    def test_unsigned_upload_checks_cloud_preset_file_and_public_id(self):
        who = self.server.register()
        public = who[0] + "/" + "B" * 32
        cases = [
            ("testcloud", [("upload_preset", "orvaneshot"), ("public_id", public)], "image/png", 200),
            ("testcloud", [("upload_preset", "orvaneshot"), ("public_id", public)], "image/png", 409),  # exists
            ("othercloud", [("upload_preset", "orvaneshot")], "image/png", 404),
            ("testcloud", [("upload_preset", "other")], "image/png", 400),
            ("testcloud", [("public_id", who[0] + "/C")], "image/png", 400),
            ("testcloud", [("upload_preset", "orvaneshot"), ("public_id", "../../service")], "image/png", 400),
            ("testcloud", [("upload_preset", "orvaneshot"), ("public_id", who[0] + "/D")], "text/html", 400),
            ("testcloud", [("upload_preset", "orvaneshot"), ("public_id", who[0] + "/E")], None, 400),
        ]
        for cloud, fields, ctype, status in cases:
            with self.subTest(cloud=cloud, fields=fields, ctype=ctype):
                file = (PNG, ctype, "shot.png") if ctype else None
                code, reply = self.server.image(fields, file, cloud)
                self.assertEqual(code, status, reply)
                if status == 200:
                    self.assertEqual(reply["public_id"], public)
                    url = reply["secure_url"]
                    self.assertTrue(url.startswith("https://localhost:"))
                    port = int(url.split(":")[2].split("/")[0])
                    got = self.server.request("GET", url[url.index("/", 8):], port=port)
                    self.assertEqual((got[0], got[1]), (200, PNG))
                else:
                    self.assertIsInstance(reply["error"]["message"], str)

    def test_the_log_keeps_the_parts_in_order(self):
        scope = self.server.control("POST", "/control/scope", {})
        who = self.server.register()
        fields = [("upload_preset", "orvaneshot"), ("public_id", who[0] + "/" + "F" * 32)]
        status, _ = self.server.image(fields, (PNG, "image/webp", "a b.webp"), port=scope["ports"]["image"])
        self.assertEqual(status, 200)
        log = self.server.control("GET", "/control/requests?scope=%s&endpoint=image" % scope["scope"])
        parts = log["requests"][0]["parts"]
        self.assertEqual([(p["name"], p.get("value")) for p in parts],
                         [("upload_preset", "orvaneshot"), ("public_id", fields[1][1]), ("file", None)])
        self.assertEqual((parts[2]["filename"], parts[2]["type"], parts[2]["sha256"]),
                         ("a b.webp", "image/webp", hashlib.sha256(PNG).hexdigest()))


class UpdateFiles(ServerTest):
    def test_update_files_come_from_the_folder_and_nothing_else_does(self):
        payload = os.urandom(70000)
        with open(os.path.join(self.server.files, "OrvaneShot.exe"), "wb") as f:
            f.write(payload)
        with open(os.path.join(self.server.files, "notes.txt"), "w") as f:
            f.write("not served")
        self.assertEqual(self.server.request("GET", "/tools/orvane-shot/OrvaneShot.exe")[:2], (200, payload))
        for method, path, status in [("GET", "/tools/orvane-shot/version.json", 404),
                                     ("GET", "/tools/orvane-shot/notes.txt", 404),
                                     ("GET", "/tools/orvane-shot/../orvane-shot/OrvaneShot.exe", 404),
                                     ("GET", "/o/../service.db", 404),
                                     ("POST", "/tools/orvane-shot/OrvaneShot.exe", 405),
                                     ("GET", API + "register.php", 405)]:
            with self.subTest(path=path):
                self.assertEqual(self.server.request(method, path)[0], status)


class Faults(ServerTest):
    def scope(self):
        return self.server.control("POST", "/control/scope", {})

    def fault(self, scope, **spec):
        self.server.control("POST", "/control/fault?scope=" + scope["scope"], spec)

    def test_faults_shape_the_reply_and_then_stop(self):
        scope = self.scope()
        port = scope["ports"]["web"]
        cases = [
            ({"status": 201}, 201, lambda r: r["ok"] is True and "install_id" in r),
            ({"json": {"ok": True, "install_id": 5}}, 200, lambda r: r == {"ok": True, "install_id": 5}),
            ({"json": {"ok": False, "error": 7}, "status": 403}, 403, lambda r: r["error"] == 7),
            ({"omit": ["delete_token"]}, 200, lambda r: "delete_token" not in r and r["ok"] is True),
            ({"merge": {"ok": "yes"}}, 200, lambda r: r["ok"] == "yes"),
            ({"status": 500, "process": False}, 500, lambda r: r == {"ok": True}),
        ]
        for spec, status, check in cases:
            with self.subTest(spec=spec):
                self.fault(scope, endpoint="register.php", **spec)
                code, reply = self.server.api("register.php", {}, port=port)
                self.assertEqual(code, status)
                self.assertTrue(check(reply), reply)
                code, reply = self.server.api("register.php", {}, port=port)   # the fault was used up
                self.assertEqual((code, reply["ok"]), (200, True))
        # Without processing the request changed nothing, yet its body is in the log.
        self.fault(scope, endpoint="delete.php", process=False, json={"ok": False, "error": 5})
        who = self.server.register()
        ticket = self.server.upload_object(who)
        body = {"install_id": who[0], "key": ticket["key"], "provider": 2, "token": who[1]}
        self.assertEqual(self.server.api("delete.php", body, port=port), (200, {"ok": False, "error": 5}))
        self.assertEqual(len(self.server.control("GET", "/control/store?install_id=" + who[0])["objects"]), 1)
        log = self.server.control("GET", "/control/requests?scope=%s&endpoint=delete.php" % scope["scope"])
        self.assertEqual(json.loads(log["requests"][-1]["body"]), body)

    def test_a_fault_that_cannot_be_applied_is_refused_when_set(self):
        scope = self.scope()
        for spec in [{"endpoint": "nowhere.php"}, {"endpoint": "put", "hold": "long"}, {"endpoint": "put", "status": 99},
                     {"endpoint": "put", "size": True}, {"endpoint": "put", "body_hex": "zz"},
                     {"endpoint": "put", "statsu": 403}]:
            with self.subTest(spec=spec):
                connection = http.client.HTTPConnection("127.0.0.1", self.server.ports["control"], timeout=10)
                connection.request("POST", "/control/fault?scope=" + scope["scope"], json.dumps(spec))
                self.assertEqual(connection.getresponse().status, 400)
                connection.close()
        self.assertEqual(self.server.api("register.php", {}, port=scope["ports"]["web"])[0], 200)

    def test_raw_bodies_exact_sizes_and_statuses_without_bodies(self):
        scope = self.scope()
        port = scope["ports"]["web"]
        for size in (262144, 262145, 40):
            with self.subTest(size=size):
                self.fault(scope, endpoint="register.php", size=size)
                status, body, _ = self.server.request("POST", API + "register.php", b"{}",
                                                      {"Content-Type": "application/json"}, port=port)
                self.assertEqual((status, len(body)), (200, size))
                if size > 100:
                    self.assertIn("install_id", json.loads(body))
        self.fault(scope, endpoint="register.php", body_hex="7b226f6b223a747275652c2278223a22ff227d")
        status, body, _ = self.server.request("POST", API + "register.php", b"{}",
                                              {"Content-Type": "application/json"}, port=port)
        self.assertEqual(body, b'{"ok":true,"x":"\xff"}')
        self.fault(scope, endpoint="register.php", status=302)
        status, _, headers = self.server.request("POST", API + "register.php", b"{}",
                                                 {"Content-Type": "application/json"}, port=port)
        self.assertEqual(status, 302)
        self.assertTrue(headers["Location"].startswith("https://localhost:"))
        connection = http.client.HTTPConnection("127.0.0.1", self.server.ports["control"], timeout=10)
        connection.request("PUT", "/control/update-file?scope=%s&name=version.json" % scope["scope"],
                           b'{"version":"9.9.9"}')
        self.assertEqual(connection.getresponse().status, 200)
        connection.close()
        for status in (304, 206):
            with self.subTest(status=status):
                self.fault(scope, endpoint="version.json", status=status)
                code, body, _ = self.server.request("GET", "/tools/orvane-shot/version.json", port=port)
                self.assertEqual((code, body), (status, b"" if status == 304 else b'{"version":"9.9.9"}'))
        # Only that scope serves it: the shared folder has no version.json.
        self.assertEqual(self.server.request("GET", "/tools/orvane-shot/version.json", port=port)[:2],
                         (200, b'{"version":"9.9.9"}'))
        self.assertEqual(self.server.request("GET", "/tools/orvane-shot/version.json")[0], 404)

    def test_held_requests_wait_for_release_and_closed_ones_get_nothing(self):
        scope = self.scope()
        port = scope["ports"]["web"]
        self.fault(scope, endpoint="register.php", hold=20)
        answers = []
        thread = threading.Thread(target=lambda: answers.append(self.server.api("register.php", {}, port=port)))
        started = time.monotonic()
        thread.start()
        time.sleep(0.5)
        self.assertEqual(answers, [])
        self.server.control("POST", "/control/release?scope=" + scope["scope"], {"endpoint": "register.php"})
        thread.join(10)
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(answers[0][0], 200)
        self.fault(scope, endpoint="register.php", close=True)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError, ssl.SSLError)):
            self.server.api("register.php", {}, port=port)
        self.fault(scope, endpoint="register.php", slow=1.0)
        started = time.monotonic()
        self.assertEqual(self.server.api("register.php", {}, port=port)[0], 200)
        self.assertGreater(time.monotonic() - started, 0.8)

    def test_scopes_count_their_own_requests_and_pick_upload_urls(self):
        first, second = self.scope(), self.scope()
        self.assertNotEqual(first["ports"]["web"], second["ports"]["web"])
        self.server.api("register.php", {}, port=first["ports"]["web"])
        self.server.api("register.php", {}, port=first["ports"]["web"])
        self.server.api("register.php", {}, raw=b"not json", port=second["ports"]["web"])
        log = self.server.control("GET", "/control/requests?scope=%s" % first["scope"])
        self.assertEqual(log["counts"], {"register.php": 2})
        log = self.server.control("GET", "/control/requests?scope=%s&endpoint=register.php" % second["scope"])
        self.assertEqual([(r["body"], r["status"]) for r in log["requests"]], [("not json", 400)])

        who = self.server.register()
        settings = "/control/settings?scope=" + second["scope"]
        for listener, provider in (("wronghost", 3), ("plain", None)):
            with self.subTest(listener=listener):
                self.server.control("POST", settings, {"upload_listener": listener, "ticket_provider": provider})
                status, ticket = self.server.ticket(who, port=second["ports"]["web"])
                scheme = "http" if listener == "plain" else "https"
                self.assertTrue(ticket["upload_url"].startswith(
                    "%s://localhost:%d/" % (scheme, second["ports"][listener])), ticket)
                self.assertEqual(ticket.get("provider"), provider)
        store = self.server.control("GET", "/control/store?install_id=" + who[0])
        self.assertEqual([o["provider"] for o in store["objects"]], [3, 2])
        # The certificates a client must refuse really are served there.
        for listener in ("wronghost", "rogue"):
            with self.subTest(refused=listener), self.assertRaises(ssl.SSLCertVerificationError):
                self.server.request("GET", "/", listener=listener, port=second["ports"][listener])

        # A client that wrongly goes through a proxy shows up in the log.
        connection = http.client.HTTPConnection("127.0.0.1", second["ports"]["plain"], timeout=10)
        connection.request("CONNECT", "localhost:443")
        self.assertEqual(connection.getresponse().status, 404)
        connection.close()
        log = self.server.control("GET", "/control/requests?scope=%s&endpoint=other" % second["scope"])
        self.assertEqual([(r["method"], r["listener"]) for r in log["requests"]], [("CONNECT", "plain")])

        self.server.control("POST", "/control/close?scope=" + second["scope"], {})
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", second["ports"]["web"]), timeout=5)


class WithoutTheTestSwitch(ServerTest):
    control = False

    def test_no_control_port_and_the_service_works(self):
        self.assertNotIn("control", self.server.ports)
        self.server.upload_object(self.server.register())


class Restart(unittest.TestCase):
    def test_identities_and_uploads_outlive_a_restart(self):
        root = tempfile.mkdtemp(prefix="web-server-restart-")
        self.addCleanup(shutil.rmtree, root, True)
        server = Server(root, os.path.join(root, "store"))
        server.start()
        try:
            who = server.register()
            ticket = server.upload_object(who)
            status, pending = server.ticket(who)
        finally:
            server.stop()
        server.start()
        try:
            port = server.ports["objects"]
            status, body, _ = server.request("GET", "/o/" + ticket["key"], port=port)
            self.assertEqual((status, body), (200, PNG))
            self.assertEqual(server.put("https://localhost:%d/%s" % (port, pending["upload_url"].split("/", 3)[3]),
                                        PNG)[0], 200)
            status, reply = server.api("delete.php", {"install_id": who[0], "key": ticket["key"], "provider": 2,
                                                      "token": who[1]})
            self.assertEqual((status, reply), (200, {"ok": True}))
            status, reply = server.api("delete.php", {"install_id": who[0], "key": pending["key"], "provider": 2,
                                                      "token": "wrong"})
            self.assertEqual(status, 401)
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
