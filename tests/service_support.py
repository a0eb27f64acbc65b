"""Shared helpers of the service tests: the in-process import of the service module, its
test client, and the live service on its port."""

import contextlib
import fcntl
import importlib
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
import warnings

import pytest


def import_service(work_dir):
    """Imports vantorel_serving.main once per process, with `work_dir` as the working
    directory and no VANTORELL_MASTER_KEY, and returns the module."""
    if "vantorel_serving.main" in sys.modules:
        return sys.modules["vantorel_serving.main"]
    saved_cwd = os.getcwd()
    saved_key = os.environ.pop("VANTORELL_MASTER_KEY", None)
    os.chdir(work_dir)
    try:
        return importlib.import_module("vantorel_serving.main")
    finally:
        os.chdir(saved_cwd)
        if saved_key is not None:
            os.environ["VANTORELL_MASTER_KEY"] = saved_key


def make_client(app):
    # Current Starlette prefers the httpx2 client and warns about httpx; either works.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from fastapi.testclient import TestClient
    return TestClient(app)


SERVICE_PORT = 9008
SERVICE_URL = f"http://127.0.0.1:{SERVICE_PORT}"


def port_taken(port):
    with socket.socket() as s:
        # As the server binds: connections of an earlier run still closing do not count.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return True
    return False


@contextlib.contextmanager
def port_lock(timeout=900):
    """Holds a machine-wide lock on the service port, so that test runs in several
    checkouts at once take turns with the live service instead of skipping."""
    path = os.path.join(tempfile.gettempdir(), f"vantorel-port-{SERVICE_PORT}.lock")
    with open(path, "a") as handle:
        deadline = time.monotonic() + timeout
        while True:
            try:
                fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    pytest.skip(f"port {SERVICE_PORT} stayed in use by another test run")
                time.sleep(0.2)
        try:
            yield
        finally:
            fcntl.flock(handle, fcntl.LOCK_UN)


@contextlib.contextmanager
def live_service(folder, env=None, log_path=None):
    """`python -m vantorel_serving.main` run in `folder` on port 9008 until /health answers;
    stopped by its pid afterwards. Skips the test when the port is taken. Yields the
    process; its output goes to `log_path` (default: folder/server.log)."""
    with port_lock():
        yield from _live_service(folder, env, log_path)


def _live_service(folder, env, log_path):
    if port_taken(SERVICE_PORT):
        pytest.skip(f"port {SERVICE_PORT} is taken by another program")
    log_path = log_path or os.path.join(folder, "server.log")
    with open(log_path, "w") as log:
        process = subprocess.Popen(
            [sys.executable, "-m", "vantorel_serving.main"],
            cwd=folder,
            env=env if env is not None else dict(os.environ),
            stdout=log,
            stderr=subprocess.STDOUT,
        )
    try:
        deadline = time.monotonic() + 60
        while True:
            if process.poll() is not None:
                with open(log_path) as log:
                    report = log.read()
                if "address already in use" in report.lower():
                    pytest.skip(f"port {SERVICE_PORT} is taken")
                pytest.fail("the service ended at start-up: " + report)
            with open(log_path) as log:
                # Only our own server counts: it has bound the port once uvicorn says so.
                bound = "Uvicorn running on" in log.read()
            try:
                with urllib.request.urlopen(SERVICE_URL + "/health", timeout=2) as answer:
                    if answer.status == 200 and bound:
                        break
            except OSError:
                pass
            assert time.monotonic() < deadline, "the service did not come up within 60 seconds"
            time.sleep(0.1)
        yield process
    finally:
        if process.poll() is None:
            os.kill(process.pid, signal.SIGTERM)
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.kill(process.pid, signal.SIGKILL)
                process.wait()
