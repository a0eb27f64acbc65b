"""Speed and peak memory of Vantorel against a plain-Python build of the same algorithm.

Every measurement is a separate process (wall time and peak RSS from os.wait4), the
implementations interleaved round by round; the table shows medians. Run it through
scripts/bench, which builds the package into its own virtual environment.
"""

import argparse
import hashlib
import http.client
import io
import json
import os
import platform
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PY = sys.executable
MIB = 1024 * 1024

# What a plain build's `import vantorel` imports: its modules' own imports.
BASELINE_IMPORTS = (
    "import base64, datetime, json, dataclasses, typing, io, os.path, pathlib, logging; "
    "from Crypto.Cipher import AES; from Crypto.Protocol.KDF import PBKDF2; "
    "from Crypto.Hash import SHA256; from Crypto.Random import get_random_bytes"
)
PRODUCT_IMPORTS = "import vantorel"


# ---------------------------------------------------------------- processes


def run_measured(cmd, cwd=None, env=None, timeout=600):
    """Runs cmd to its end: (wall seconds, peak RSS bytes, stdout text). The rusage of a
    child also counts what this process held when it forked: keep this process small."""
    out = tempfile.TemporaryFile()
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT)
    deadline = start + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.perf_counter() > deadline:
            proc.kill()
            pid, status, usage = os.wait4(proc.pid, 0)
            break
        time.sleep(0.001)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    out.seek(0)
    text = out.read().decode(errors="replace")
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({proc.returncode}):\n{text}")
    return wall, usage.ru_maxrss * 1024, text


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """A uvicorn server on loopback, started and stopped by its pid."""

    def __init__(self, app, app_dir, workdir, env):
        self.port = free_port()
        cmd = [PY, "-m", "uvicorn", app, "--host", "127.0.0.1", "--port", str(self.port), "--log-level", "warning"]
        if app_dir:
            cmd += ["--app-dir", app_dir]
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(cmd, cwd=workdir, env=env, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("server ended at start-up:\n" + self._log())
            try:
                status, _ = self.request("GET", "/health")
                if status == 200:
                    return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("server did not answer /health in 30 s:\n" + self._log())

    def _log(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=300)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def peak_rss(self):
        """The server's peak RSS in bytes so far (VmHWM: the rusage of a child also counts
        what its parent held when it was forked)."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        raise RuntimeError("no VmHWM in /proc")

    def stop(self):
        """Stops the server; its peak RSS in bytes."""
        peak = self.peak_rss()
        os.kill(self.proc.pid, signal.SIGINT)
        deadline = time.monotonic() + 20
        while True:
            pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid:
                self.proc.returncode = os.waitstatus_to_exitcode(status)
                return peak
            if time.monotonic() > deadline:
                os.kill(self.proc.pid, signal.SIGKILL)
                os.wait4(self.proc.pid, 0)
                return peak
            time.sleep(0.01)


def multipart(fields, file_bytes):
    boundary = "benchboundary" + os.urandom(8).hex()
    chunks = [
        f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="model.bin"\r\n'
        "Content-Type: application/octet-stream\r\n\r\n".encode(),
        file_bytes,
        b"\r\n",
    ]
    for name, value in fields.items():
        chunks.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode())
    chunks.append(f"--{boundary}--\r\n".encode())
    return b"".join(chunks), {"Content-Type": f"multipart/form-data; boundary={boundary}"}


# ---------------------------------------------------------------- measurements


def make_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 16 * MIB)
            f.write(os.urandom(n))
            left -= n


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(16 * MIB), b""):
            h.update(chunk)
    return h.hexdigest()


def bench_cli(args, work, hex_key, results):
    size = args.size_mib * MIB
    src = os.path.join(work, "model.bin")
    make_file(src, size)
    want = digest(src)
    plain = os.path.join(HERE, "plain_cli.py")
    jobs = {
        "encrypt": {
            "product": [
                PY,
                "-m",
                "vantorel.cli",
                "encrypt",
                "--input",
                src,
                "--output",
                os.path.join(work, "product.enc"),
                "--master-key",
                hex_key,
            ],
            "plain": [
                PY,
                plain,
                "encrypt",
                "--input",
                src,
                "--output",
                os.path.join(work, "plain.enc"),
                "--master-key",
                hex_key,
            ],
        },
        "decrypt": {
            "product": [
                PY,
                "-m",
                "vantorel.cli",
                "decrypt",
                "--input",
                os.path.join(work, "product.enc"),
                "--output",
                os.path.join(work, "product.out"),
                "--keyfile",
                "x",
                "--password",
                "x",
                "--master-key-content",
                hex_key,
            ],
            "plain": [
                PY,
                plain,
                "decrypt",
                "--input",
                os.path.join(work, "plain.enc"),
                "--output",
                os.path.join(work, "plain.out"),
                "--keyfile",
                "x",
                "--password",
                "x",
                "--master-key-content",
                hex_key,
            ],
        },
    }
    floor = os.path.join(HERE, "floor.py")
    for r in range(args.rounds):
        for op in ("encrypt", "decrypt"):
            order = ["product", "plain", "floor"]
            order = order[r % 3 :] + order[: r % 3]  # rotate who goes first
            for impl in order:
                if impl == "floor":
                    os.sync()
                    _, rss, out = run_measured([PY, floor, op, src, hex_key])
                    results.setdefault((op, "floor"), []).append((float(out.split()[-1]), rss))
                else:
                    # Every run writes a new file, from a synced page cache: no run pays for
                    # the write-back of an earlier one, nor profits from its freed cache.
                    out = jobs[op][impl][jobs[op][impl].index("--output") + 1]
                    if os.path.exists(out):
                        os.unlink(out)
                    os.sync()
                    wall, rss, _ = run_measured(jobs[op][impl])
                    results.setdefault((op, impl), []).append((wall, rss))
        print(f"  cli round {r + 1}/{args.rounds} done", file=sys.stderr)
    for impl in ("product", "plain"):
        got = digest(os.path.join(work, f"{impl}.out"))
        if got != want:
            raise RuntimeError(f"{impl}: decrypted file differs from the input")
    with open(os.path.join(work, "product.enc"), "rb") as f:
        head = f.read(200)
    if os.path.getsize(os.path.join(work, "product.enc")) != 125 + 4 * ((size + 2) // 3) or not head.startswith(
        b'{"version": 1, "cipher": "AES-GCM", "nonce": "'
    ):
        raise RuntimeError("product package is not in the writer's layout")
    for name in ("model.bin", "product.enc", "plain.enc", "product.out", "plain.out"):
        os.unlink(os.path.join(work, name))


def bench_import(args, results):
    for r in range(args.import_rounds):
        order = [("product", PRODUCT_IMPORTS), ("plain", BASELINE_IMPORTS)]
        if r % 2:
            order.reverse()
        for impl, stmt in order:
            code = f"import time; t = time.perf_counter(); {stmt}; print(time.perf_counter() - t)"
            _, rss, out = run_measured([PY, "-c", code])
            results.setdefault(("import", impl), []).append((float(out.split()[-1]), rss))


def bench_service(args, work, hex_key, results):
    sys.path.insert(0, HERE)
    from Crypto.Cipher import AES
    from plain_cli import encrypt_file_to_package  # the reference package for the decrypt upload

    key = bytes.fromhex(hex_key)
    data = os.urandom(args.service_mib * MIB)
    package = json.dumps(encrypt_file_to_package(io.BytesIO(data), None, key), indent=2).encode()
    bodies = {
        "encrypt": multipart({"master_key_content": hex_key}, data),
        "decrypt": multipart({"master_key_content": hex_key}, package),
    }
    small = {
        "encrypt": multipart({"master_key_content": hex_key}, b"warm-up"),
    }
    small["decrypt"] = multipart(
        {"master_key_content": hex_key},
        json.dumps(encrypt_file_to_package(io.BytesIO(b"warm-up"), None, key), indent=2).encode(),
    )
    apps = {"product": ("vantorel_serving.main:app", None), "plain": ("plain_service:app", HERE)}
    env = dict(os.environ)
    env.pop("VANTORELL_MASTER_KEY", None)
    env["PYTHONPATH"] = HERE
    for r in range(args.rounds):
        for op in ("encrypt", "decrypt"):
            order = ["product", "plain"] if r % 2 == 0 else ["plain", "product"]
            for impl in order:
                cwd = os.path.join(work, f"service-{impl}")
                os.makedirs(cwd, exist_ok=True)
                app, app_dir = apps[impl]
                server = Server(app, app_dir, cwd, env)
                try:
                    for _ in range(2):
                        status, _ = server.request("POST", f"/{op}-file", *small[op])
                        if status != 200:
                            raise RuntimeError(f"{impl} {op} warm-up: HTTP {status}")
                    t = time.perf_counter()
                    status, body = server.request("POST", f"/{op}-file", *bodies[op])
                    latency = time.perf_counter() - t
                finally:
                    rss = server.stop()
                if status != 200:
                    raise RuntimeError(f"{impl} {op}: HTTP {status}: {body[:300]!r}")
                if op == "decrypt" and body != data:
                    raise RuntimeError(f"{impl} /decrypt-file answered other bytes")
                if op == "encrypt" and r == 0:
                    pkg = json.loads(body)
                    import base64

                    cipher = AES.new(key, AES.MODE_GCM, nonce=base64.b64decode(pkg["nonce"]))
                    if (
                        cipher.decrypt_and_verify(base64.b64decode(pkg["ciphertext"]), base64.b64decode(pkg["tag"]))
                        != data
                    ):
                        raise RuntimeError(f"{impl} /encrypt-file answered a wrong package")
                results.setdefault((f"service-{op}", impl), []).append((latency, rss))
        print(f"  service round {r + 1}/{args.rounds} done", file=sys.stderr)


# ---------------------------------------------------------------- report


def machine():
    model, cores = "?", os.cpu_count()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = "?"
    try:
        with open("/proc/meminfo") as f:
            mem = f"{int(f.readline().split()[1]) / MIB:.1f} GiB"
    except OSError:
        pass
    versions = []
    for mod in ("Crypto", "pybase64", "fastapi", "uvicorn"):
        try:
            versions.append(f"{mod} {__import__(mod).__version__}")
        except Exception:
            pass
    return f"machine: {model}, {cores} cores, {mem} memory; Python {platform.python_version()}; " + ", ".join(versions)


def paired_ratio(results, key, index):
    """The median of the per-round ratios vantorel/plain: each round ran both side by side,
    so a change in the machine's load between rounds cancels out."""
    prod, plain = results[(key, "product")], results[(key, "plain")]
    return statistics.median(p[index] / b[index] for p, b in zip(prod, plain))


def report(args, results):
    med = {k: (statistics.median(w for w, _ in v), statistics.median(m for _, m in v)) for k, v in results.items()}
    rows = []
    checks = []

    def row(name, unit, prod, plain, floor=None, target=None, ok=None, ratio=None):
        if ratio is None:
            ratio = prod / plain if plain else float("nan")
        rows.append(
            (
                name,
                f"{prod:.3f} {unit}" if unit == "s" else f"{prod:.1f} {unit}",
                f"{plain:.3f} {unit}" if unit == "s" else f"{plain:.1f} {unit}",
                f"{ratio:.2f}",
                "" if floor is None else (f"{floor:.3f} s" if unit == "s" else f"{floor:.1f} {unit}"),
                "" if floor is None else f"{prod / floor:.2f}",
                target or "",
                "" if ok is None else ("ok" if ok else "MISSED"),
            )
        )
        if ok is not None:
            checks.append(ok)

    size = args.size_mib * MIB
    for op, wall_target in (("encrypt", 0.5), ("decrypt", 0.6)):
        if (op, "product") not in med:
            continue
        (pw, pm), (bw, bm), (fw, fm) = med[(op, "product")], med[(op, "plain")], med[(op, "floor")]
        ratio = paired_ratio(results, op, 0)
        row(
            f"{op} {args.size_mib} MiB: wall", "s", pw, bw, fw, f"<= {wall_target} x plain", ratio <= wall_target, ratio
        )
        row(
            f"{op} {args.size_mib} MiB: peak RSS",
            "MiB",
            pm / MIB,
            bm / MIB,
            fm / MIB,
            f"<= 2.5 x file ({pm / size:.2f} x)",
            pm <= 2.5 * size,
        )
    if ("import", "product") in med:
        (pw, _), (bw, _) = med[("import", "product")], med[("import", "plain")]
        ratio = paired_ratio(results, "import", 0)
        row("import vantorel vs its imports", "ms", pw * 1000, bw * 1000, None, "<= 1.1 x plain", ratio <= 1.1, ratio)
    for op in ("encrypt", "decrypt"):
        key = f"service-{op}"
        if (key, "product") not in med:
            continue
        (pw, pm), (bw, bm) = med[(key, "product")], med[(key, "plain")]
        ratio = paired_ratio(results, key, 0)
        row(f"/{op}-file {args.service_mib} MiB: latency", "s", pw, bw, None, "<= 0.7 x plain", ratio <= 0.7, ratio)
        row(f"/{op}-file {args.service_mib} MiB: server peak RSS", "MiB", pm / MIB, bm / MIB, None, "< plain", pm < bm)

    head = ("measurement", "vantorel", "plain Python", "ratio", "floor", "x floor", "target", "")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    line = lambda r: "  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip()
    print(machine())
    print(
        f"medians of {args.rounds} rounds (import: {args.import_rounds}); file {args.size_mib} MiB, "
        f"service upload {args.service_mib} MiB; wall-time ratios are medians of per-round ratios"
    )
    print(line(head))
    print(line(["-" * w for w in widths]))
    for r in rows:
        print(line(r))
    return all(checks)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=256, help="size of the command-line test file")
    parser.add_argument("--service-mib", type=int, default=64, help="size of the service upload")
    parser.add_argument("--rounds", type=int, default=5, help="rounds (at least 1; 5 or more for a report)")
    parser.add_argument("--import-rounds", type=int, default=41)
    parser.add_argument(
        "--only", choices=("cli", "import", "service"), action="append", help="run only these parts (repeatable)"
    )
    parser.add_argument("--workdir", help="folder for the test files (default: a new temporary folder)")
    args = parser.parse_args()
    args.rounds = max(1, args.rounds)
    parts = args.only or ["cli", "import", "service"]
    work = tempfile.mkdtemp(prefix="vantorel-bench-", dir=args.workdir)
    hex_key = os.urandom(32).hex()
    results = {}
    try:
        if "cli" in parts:
            bench_cli(args, work, hex_key, results)
        if "import" in parts:
            bench_import(args, results)
        if "service" in parts:
            bench_service(args, work, hex_key, results)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    ok = report(args, results)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
