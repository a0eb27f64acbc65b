"""A stand-in for the key-management service, for the console client's tests.

It speaks the four routes that the client calls closely enough for the client to run a
whole workflow against it: `/generate-keyfile` answers a keyfile and a master key (a low
PBKDF2 count keeps it quick), `/encrypt-file` answers a real AES-GCM package document
indented by 2, `/decrypt-file` decrypts one with the key taken from the form fields, and
`/health` answers `{"status": "ok"}`. Every request is recorded, and any route can be told
to give a fixed answer instead (`answer_with`).
"""

import json
import re
import threading
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from Crypto.Random import get_random_bytes

from oracle import b64e, keyfile_key, pbkdf2, seal, unseal

ITERATIONS = 1000


def parse_multipart(content_type, body):
    """{name: (content bytes, filename or None)} of a multipart/form-data body."""
    boundary = re.search(r'boundary="?([^";]+)"?', content_type).group(1).encode()
    pieces = body.split(b"--" + boundary)
    assert pieces[0] == b"" and pieces[-1] == b"--\r\n", "malformed multipart body"
    parts = {}
    for piece in pieces[1:-1]:
        assert piece.startswith(b"\r\n") and piece.endswith(b"\r\n")
        head, _, content = piece[2:-2].partition(b"\r\n\r\n")
        disposition = next(h for h in head.decode().split("\r\n") if h.lower().startswith("content-disposition:"))
        name = re.search(r';\s*name="([^"]*)"', disposition).group(1)
        filename = re.search(r';\s*filename="([^"]*)"', disposition)
        assert name not in parts, f"form field {name!r} sent twice"
        parts[name] = (content, filename.group(1) if filename else None)
    return parts


class Recorded:
    """One request as the stand-in saw it."""

    def __init__(self, method, path, headers, body):
        self.method, self.path, self.headers, self.body = method, path, headers, body
        self.json = None
        self.fields = {}
        self.file = None
        content_type = headers.get("Content-Type", "")
        if content_type.startswith("application/json"):
            self.json = json.loads(body)
        elif content_type.startswith("multipart/form-data"):
            parts = parse_multipart(content_type, body)
            if "file" in parts:
                self.file = parts.pop("file")[0]
            self.fields = {name: content.decode() for name, (content, _) in parts.items()}


class StandIn:
    def __init__(self):
        self.requests = []
        self.master_keys = []  # every key that /generate-keyfile handed out, in order
        self.keyfiles = []  # and every keyfile text
        self.packages = []  # every package body that /encrypt-file answered, in order
        self._fixed = {}
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self._server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=10)

    def answer_with(self, path, status, body, content_type="application/json"):
        """Makes `path` answer `status` with `body` (bytes or text) from now on."""
        self._fixed[path] = (status, body.encode() if isinstance(body, str) else body, content_type)

    def paths(self):
        return [(r.method, r.path) for r in self.requests]

    # The service's behaviour.

    def _key(self, fields):
        if fields.get("master_key_content"):
            return bytes.fromhex(fields["master_key_content"])
        return keyfile_key(fields["password"], fields["keyfile_content"])

    def _route(self, request):
        if request.path == "/health" and request.method == "GET":
            return 200, json.dumps({"status": "ok"}).encode(), "application/json"
        if request.path == "/generate-keyfile" and request.method == "POST":
            salt = get_random_bytes(16)
            password = request.json["password"]
            iterations = request.json.get("iterations", ITERATIONS)
            key = pbkdf2(password, salt, iterations)
            keyinfo = {"salt": b64e(salt), "iterations": iterations, "dklen": 32, "prf": "PBKDF2-HMAC-SHA256"}
            keyfile = {"keyinfo": json.dumps(keyinfo), "created_at": datetime.now(timezone.utc).isoformat()}
            answer = {"keyfile_content": json.dumps(keyfile), "master_key": key.hex()}
            self.master_keys.append(answer["master_key"])
            self.keyfiles.append(answer["keyfile_content"])
            return 200, json.dumps(answer).encode(), "application/json"
        if request.path == "/encrypt-file" and request.method == "POST":
            body = json.dumps(seal(self._key(request.fields), request.file), indent=2).encode()
            self.packages.append(body)
            return 200, body, "application/json"
        if request.path == "/decrypt-file" and request.method == "POST":
            return 200, unseal(self._key(request.fields), request.file), "application/octet-stream"
        return 404, b'{"detail":"Not Found"}', "application/json"

    def _handler(self):
        standin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                request = Recorded(self.command, self.path, dict(self.headers), self.rfile.read(length))
                standin.requests.append(request)
                if request.path in standin._fixed:
                    status, body, content_type = standin._fixed[request.path]
                else:
                    try:
                        status, body, content_type = standin._route(request)
                    except Exception as error:  # the service's keyed routes answer 500 with the error's text
                        status, body, content_type = (
                            500,
                            json.dumps({"detail": str(error)}).encode(),
                            "application/json",
                        )
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = _serve

            def log_message(self, *args):
                pass

        return Handler
