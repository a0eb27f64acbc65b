"""The service as users run it: `python -m vantorel_serving.main` on port 9008."""

import json
import os
import signal

import pytest
import requests

from oracle import seal, unseal
from service_support import SERVICE_PORT as PORT
from service_support import SERVICE_URL as URL
from service_support import live_service


@pytest.fixture
def server(tmp_path):
    """The service started in tmp_path with a default key in its .env, stopped by its pid."""
    key = os.urandom(32).hex()
    (tmp_path / ".env").write_text(f"VANTORELL_MASTER_KEY={key}\n")
    env = {k: v for k, v in os.environ.items() if k != "VANTORELL_MASTER_KEY"}
    log_path = tmp_path / "server.log"
    session = requests.Session()
    session.trust_env = False  # loopback only, never through a proxy
    state = {"key": key, "session": session, "log": log_path}
    try:
        with live_service(tmp_path, env, log_path) as process:
            state["process"] = process
            yield state
        state["returncode"] = process.returncode
    finally:
        session.close()


def test_served_round_trip(server, tmp_path):
    session, key = server["session"], server["key"]
    data = os.urandom(200_000) + b"\n" * 1000

    # No key fields: the default key from the working directory's .env.
    encrypted = session.post(URL + "/encrypt-file", files={"file": ("weights.pt", data)})
    assert encrypted.status_code == 200
    assert encrypted.headers["content-disposition"] == "attachment; filename=model.enc"
    assert unseal(bytes.fromhex(key), encrypted.text) == data
    decrypted = session.post(
        URL + "/decrypt-file", files={"file": ("model.enc", encrypted.content)}, data={"master_key_content": key}
    )
    assert decrypted.status_code == 200 and decrypted.content == data
    assert decrypted.headers["content-type"] == "application/octet-stream"

    password = "live password"
    made = session.post(URL + "/generate-keyfile", json={"password": password, "iterations": 1000}).json()
    fields = {"password": password, "keyfile_content": made["keyfile_content"]}
    encrypted = session.post(URL + "/encrypt-file", files={"file": ("m", data)}, data=fields)
    assert unseal(bytes.fromhex(made["master_key"]), encrypted.text) == data

    refused = session.post(
        URL + "/decrypt-file", files={"file": ("p", json.dumps(seal(os.urandom(32), data)))}, data=fields
    )
    assert refused.status_code == 500 and list(refused.json()) == ["detail"]
    assert session.get(URL + "/health").json() == {"status": "ok"}
    assert (tmp_path / "tmp").is_dir()

    # Stopped by its pid, the server shuts down cleanly (uvicorn then ends the process
    # with the signal it caught).
    process = server["process"]
    os.kill(process.pid, signal.SIGTERM)
    assert process.wait(timeout=30) in (0, -signal.SIGTERM)
    log = server["log"].read_text()
    assert "Finished server process" in log and "Traceback" not in log
    assert f"0.0.0.0:{PORT}" in log
    for secret in (key, password, made["master_key"]):
        assert secret not in log
