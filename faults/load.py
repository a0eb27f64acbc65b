"""Load run: the live service on loopback port 9008 under waves of concurrent mixed
requests, every answer checked.

    python faults/load.py [--clients 240] [--waves 3] [--requests-per-client 3]

Each wave starts all clients at once (a barrier), each sending its requests one after
the other: health checks, keyfile generation with a low iteration count, encryptions
under a given key, a keyfile's key and the default key, decryptions, and requests that
must fail (a wrong key, a damaged package, an upload that is not JSON, a key that is not
hexadecimal, a request without its file). Every answer is checked against pycryptodome
directly. Afterwards the service must still answer its health check, its temporary
folder must hold no package file, and its resident set must be back near its start. Exit status 0 when all of that holds.
"""

import argparse
import json
import os
import random
import sys
import tempfile
import threading
import time

import requests

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from oracle import derive_key, seal, unseal  # noqa: E402
from service_support import SERVICE_URL, live_service  # noqa: E402

MIB = 1 << 20
DEFAULT_KEY = bytes(range(32))
# Bound on the server's resident set once the load is over, above its start. The service
# keeps nothing between requests, but the allocator keeps the pools that the busiest
# moment of a wave (240 uploads of up to 300 KB in flight) made: over 24 waves the set
# levels off 16 to 28 MiB above its start, with peaks of 35 MiB, and stays there.
RSS_OVER_START = 64 * MIB


def server_rss(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


class Checks:
    """The request kinds; each sends one request and raises AssertionError on a wrong answer."""

    def __init__(self, session, rng, keyfile, keyfile_key, keyfile_password):
        self.session = session
        self.rng = rng
        self.keyfile = keyfile
        self.keyfile_key = keyfile_key
        self.keyfile_password = keyfile_password

    def post(self, path, **kwargs):
        return self.session.post(SERVICE_URL + path, timeout=120, **kwargs)

    def payload(self):
        return self.rng.randbytes(self.rng.choice([0, 1, 100, 4096, 65536, 300000]))

    def health(self):
        answer = self.session.get(SERVICE_URL + "/health", timeout=120)
        assert answer.status_code == 200 and answer.json() == {"status": "ok"}, answer.text

    def generate_keyfile(self):
        password = f"pw-{self.rng.random()}"
        iterations = self.rng.randint(1, 2000)
        answer = self.post("/generate-keyfile", json={"password": password, "iterations": iterations})
        assert answer.status_code == 200, answer.text
        body = answer.json()
        record = json.loads(json.loads(body["keyfile_content"])["keyinfo"])
        assert record["iterations"] == iterations
        assert body["master_key"] == derive_key(password, record).hex()

    def _encrypt(self, data, fields, key):
        answer = self.post("/encrypt-file", files={"file": ("m.pt", data)}, data=fields)
        assert answer.status_code == 200, answer.text
        assert answer.headers["content-disposition"] == "attachment; filename=model.enc"
        assert unseal(key, answer.content) == data

    def encrypt_with_key(self):
        key = self.rng.randbytes(32)
        self._encrypt(self.payload(), {"master_key_content": key.hex()}, key)

    def encrypt_with_keyfile(self):
        self._encrypt(
            self.payload(), {"password": self.keyfile_password, "keyfile_content": self.keyfile}, self.keyfile_key
        )

    def encrypt_with_default(self):
        self._encrypt(self.payload(), {}, DEFAULT_KEY)

    def decrypt(self):
        key = self.rng.randbytes(32)
        data = self.payload()
        package = json.dumps(seal(key, data), indent=self.rng.choice([None, 2]))
        answer = self.post("/decrypt-file", files={"file": ("m.enc", package)}, data={"master_key_content": key.hex()})
        assert answer.status_code == 200, answer.text
        assert answer.headers["content-type"] == "application/octet-stream"
        assert answer.content == data

    def decrypt_with_keyfile(self):
        data = self.payload()
        package = json.dumps(seal(self.keyfile_key, data))
        answer = self.post(
            "/decrypt-file",
            files={"file": ("m.enc", package)},
            data={"password": self.keyfile_password, "keyfile_content": self.keyfile},
        )
        assert answer.status_code == 200 and answer.content == data, answer.text

    def _fails(self, path, files, fields, status, detail_part):
        answer = self.post(path, files=files, data=fields)
        assert answer.status_code == status, (path, answer.status_code, answer.text)
        if detail_part is not None:
            assert detail_part in answer.json()["detail"], answer.text

    def decrypt_wrong_key(self):
        package = json.dumps(seal(self.rng.randbytes(32), b"secret weights"))
        self._fails(
            "/decrypt-file",
            {"file": ("m.enc", package)},
            {"master_key_content": bytes(32).hex()},
            500,
            "MAC check failed",
        )

    def decrypt_damaged(self):
        key = self.rng.randbytes(32)
        package = seal(key, b"weights" * 50)
        package["tag"] = package["tag"][:-4] + ("AAA=" if package["tag"][-4:] != "AAA=" else "BBB=")
        self._fails(
            "/decrypt-file",
            {"file": ("m.enc", json.dumps(package))},
            {"master_key_content": key.hex()},
            500,
            "MAC check failed",
        )

    def decrypt_not_json(self):
        self._fails(
            "/decrypt-file",
            {"file": ("m.enc", b"not json at all")},
            {"master_key_content": bytes(32).hex()},
            500,
            "Expecting value",
        )

    def encrypt_bad_hex(self):
        self._fails(
            "/encrypt-file",
            {"file": ("m.pt", b"data")},
            {"master_key_content": "xy" * 32},
            500,
            "non-hexadecimal number found in fromhex() arg",
        )

    def missing_file(self):
        self._fails(
            self.rng.choice(["/encrypt-file", "/decrypt-file"]),
            None,
            {"master_key_content": bytes(32).hex()},
            422,
            None,
        )

    KINDS = [
        "health",
        "generate_keyfile",
        "encrypt_with_key",
        "encrypt_with_keyfile",
        "encrypt_with_default",
        "decrypt",
        "decrypt_with_keyfile",
        "decrypt_wrong_key",
        "decrypt_damaged",
        "decrypt_not_json",
        "encrypt_bad_hex",
        "missing_file",
    ]


def run_wave(clients, per_client, seed, keyfile, keyfile_key, password):
    barrier = threading.Barrier(clients)
    failures, counts, lock = [], {}, threading.Lock()

    def client(n):
        rng = random.Random(seed * 100003 + n)
        with requests.Session() as session:
            checks = Checks(session, rng, keyfile, keyfile_key, password)
            # Every kind is sent in each wave; the rest are drawn at random.
            kinds = [Checks.KINDS[(n * per_client + j) % len(Checks.KINDS)] for j in range(per_client)]
            barrier.wait()
            for kind in kinds:
                try:
                    getattr(checks, kind)()
                    outcome = None
                except Exception as error:  # any wrong answer or transport failure counts
                    outcome = f"{kind}: {type(error).__name__}: {str(error)[:300]}"
                with lock:
                    counts[kind] = counts.get(kind, 0) + 1
                    if outcome:
                        failures.append(outcome)

    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    started = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return failures, counts, time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clients", type=int, default=240)
    parser.add_argument("--waves", type=int, default=6)
    parser.add_argument("--requests-per-client", type=int, default=3)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="vantorel-load-") as folder:
        server_tmp = os.path.join(folder, "server-tmp")
        os.mkdir(server_tmp)
        env = dict(os.environ, VANTORELL_MASTER_KEY=DEFAULT_KEY.hex(), TMPDIR=server_tmp)
        with live_service(folder, env=env) as process:
            with requests.Session() as session:
                answer = session.post(
                    SERVICE_URL + "/generate-keyfile", json={"password": "load pw", "iterations": 1000}
                )
                body = answer.json()
                keyfile, keyfile_key = body["keyfile_content"], bytes.fromhex(body["master_key"])
            start_rss = server_rss(process.pid)
            print(
                f"load run: {args.waves} waves of {args.clients} concurrent clients, "
                f"{args.requests_per_client} requests each; server RSS at start {start_rss / MIB:.1f} MiB"
            )
            all_failures, after = [], []
            for wave in range(args.waves):
                failures, counts, seconds = run_wave(
                    args.clients, args.requests_per_client, wave, keyfile, keyfile_key, "load pw"
                )
                all_failures += failures
                after.append(server_rss(process.pid))
                total = sum(counts.values())
                print(
                    f"wave {wave + 1}: {total} requests in {seconds:.1f} s, {len(failures)} wrong; "
                    f"server RSS {after[-1] / MIB:.1f} MiB"
                )
            time.sleep(1)
            with requests.Session() as session:
                healthy = session.get(SERVICE_URL + "/health", timeout=30).json() == {"status": "ok"}
            end_rss = server_rss(process.pid)
            alive = process.poll() is None
            left = os.listdir(server_tmp)
        print("kinds per wave:", ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))

    problems = list(all_failures[:20])
    if len(all_failures) > 20:
        problems.append(f"... and {len(all_failures) - 20} more wrong answers")
    if not (alive and healthy):
        problems.append("the service was not healthy after the load")
    if left:
        problems.append(f"files left in the service's temporary folder: {left}")
    if end_rss > start_rss + RSS_OVER_START:
        problems.append(
            f"server RSS {end_rss / MIB:.1f} MiB at the end: more than {RSS_OVER_START / MIB:.0f} MiB over its start"
        )
    print(
        f"server RSS: start {start_rss / MIB:.1f} MiB, after each wave "
        + ", ".join(f"{r / MIB:.1f}" for r in after)
        + f" MiB, at the end {end_rss / MIB:.1f} MiB "
        f"(bound: start + {RSS_OVER_START / MIB:.0f} MiB)"
    )
    for problem in problems:
        print("PROBLEM:", problem)
    if problems:
        return 1
    print("load run passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
