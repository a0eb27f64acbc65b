"""The console client `vantorel_serving.client_example`, run as `python -m` in a working
folder against a stand-in service (and, where it is installed, against the real one)."""

import json
import os
import re
import socket
import subprocess
import sys
from dataclasses import dataclass

import pytest

import service_support
from client_standin import StandIn

PASSWORD = "plain_orchid_vault"
SAMPLE = b"This is a sample model file content."
MENU = [
    "Vantorel Serving Client Example",
    "=" * 40,
    "1. Workflow with password and keyfile",
    "2. Workflow with master key",
    "3. Both workflows",
]
PROMPT = "Choose workflow (1, 2, or 3): "
INVALID = "Invalid choice. Please run the script again and choose 1, 2, or 3."
SEPARATOR = "\n" + "=" * 60 + "\n"
NOT_FOUND = "tmp/model.pt not found. Creating a sample file..."
CANNOT_CONNECT = "Cannot connect to service. Please start the service first."
NOT_RUNNING = "Service is not running. Please start the service first."


@dataclass
class Workflow:
    title: str
    encrypt_heading: str
    package: str
    encrypted: str
    encrypt_error: str
    decrypt_heading: str
    decrypted: str
    decrypted_line: str
    decrypt_error: str
    closing: str
    keyfile: bool

    def fields(self, password, keyfile_content, master_key):
        if self.keyfile:
            return {"password": password, "keyfile_content": keyfile_content}
        return {"master_key_content": master_key}


KEYFILE = Workflow(
    "Vantorel Serving Client Example - Password and Keyfile Workflow",
    "\nStep 2: Encrypting file with password and keyfile...",
    "tmp/model.enc",
    "File encrypted successfully with password and keyfile.",
    "Error encrypting file with password and keyfile: ",
    "\nStep 3: Decrypting file with password and keyfile...",
    "tmp/decrypted_model.pt",
    "File decrypted successfully with password and keyfile.",
    "Error decrypting file: ",
    "\nPassword and Keyfile Workflow completed successfully!",
    True,
)
MASTER = Workflow(
    "Vantorel Serving Client Example - Master Key Workflow",
    "\nStep 2: Encrypting file with master key directly...",
    "tmp/model_direct.enc",
    "File encrypted successfully with master key directly.",
    "Error encrypting file with master key: ",
    "\nStep 3: Decrypting file with master key directly...",
    "tmp/decrypted_model_direct.pt",
    "File decrypted successfully with master key directly.",
    "Error decrypting file with master key: ",
    "\nMaster Key Workflow completed successfully!",
    False,
)
CHOICES = {"1": [KEYFILE], " 2 ": [MASTER], "3": [KEYFILE, MASTER]}


def masked(key):
    return key[:8] + "..." + key[-4:]


def printed(*texts):
    """What the given print calls write."""
    return "".join(text + "\n" for text in texts)


def menu_then(*texts):
    return printed(*MENU) + PROMPT + printed(*texts)


def opening(w):
    return [w.title, "=" * 60]


def up_to_step_2(w, shown_key, creates_sample):
    return [
        *opening(w),
        "Service is running.",
        "\nStep 1: Generating keyfile...",
        "Keyfile generated successfully.",
        "Master key: " + shown_key,
        w.encrypt_heading,
        *([NOT_FOUND] if creates_sample else []),
    ]


def complete(w, shown_key, creates_sample):
    return [
        *up_to_step_2(w, shown_key, creates_sample),
        w.encrypted,
        "Encrypted file saved to " + w.package,
        w.decrypt_heading,
        w.decrypted_line,
        "Decrypted file saved as " + w.decrypted.split("/")[1],
        w.closing,
    ]


def joined(workflows, texts_of):
    """The texts of each workflow in turn, with the separator between two."""
    out = []
    for i, w in enumerate(workflows):
        if i:
            out.append(SEPARATOR)
        out += texts_of(i, w)
    return out


def client_env(base_url, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VANTOREL_")}
    if base_url is not None:
        env["VANTOREL_BASE_URL"] = base_url
    env.update(extra)
    return env


def run_snippet(code, cwd, stdin="", base_url=None, **env):
    return subprocess.run(
        [sys.executable, "-c", code],
        cwd=cwd,
        input=stdin,
        capture_output=True,
        text=True,
        env=client_env(base_url, **env),
        timeout=120,
    )


def run_client(cwd, stdin, base_url, **env):
    return subprocess.run(
        [sys.executable, "-m", "vantorel_serving.client_example"],
        cwd=cwd,
        input=stdin,
        capture_output=True,
        text=True,
        env=client_env(base_url, **env),
        timeout=120,
    )


@pytest.fixture
def service():
    standin = StandIn().start()
    yield standin
    standin.stop()


@pytest.fixture
def workdir(tmp_path):
    (tmp_path / "tmp").mkdir()
    return tmp_path


@pytest.fixture
def dead_url():
    """An address where nothing listens: a bound socket that never accepts, so every
    connection is refused and no other program can take the port meanwhile."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield "http://127.0.0.1:%d" % s.getsockname()[1]


def files_under(folder):
    return sorted(p.name for p in folder.iterdir())


# Import and settings.


def test_import_runs_nothing_and_defines_the_settings_and_functions(service, tmp_path):
    code = """if True:
        import inspect, json, sys
        import vantorel_serving.client_example as c
        names = ("main", "workflow_with_password_and_keyfile", "workflow_with_master_key")
        print(json.dumps({
            "doc": c.__doc__, "base": c.BASE_URL, "password": c.EXAMPLE_PASSWORD,
            "funcs": {n: [getattr(c, n).__doc__, str(inspect.signature(getattr(c, n)))] for n in names},
            "requests": c.requests is sys.modules["requests"],
        }))
    """
    result = run_snippet(code, tmp_path, "1\n")
    assert result.returncode == 0, result.stderr
    got = json.loads(result.stdout)
    assert got["doc"] == (
        "\nVantorel Serving Client Example\n\nThis script demonstrates how to use the Vantorel "
        "serving API to perform\nall the steps in the Vantorel workflow.\n"
    )
    assert got["base"] == "http://127.0.0.1:9008"
    assert got["password"] == PASSWORD
    assert got["funcs"] == {
        "main": [None, "()"],
        "workflow_with_password_and_keyfile": ["Workflow using password and keyfile for encryption/decryption", "()"],
        "workflow_with_master_key": ["Workflow using master key directly for encryption/decryption", "()"],
    }
    assert got["requests"] is True
    # Imported with a running service at its address, it sends nothing and reads no input.
    result = run_snippet("import vantorel_serving.client_example", tmp_path, "1\n", service.url)
    assert (result.returncode, result.stdout, service.requests) == (0, "", [])


@pytest.mark.parametrize(
    "variables, base, password",
    [
        (
            {"VANTOREL_BASE_URL": "http://example.test:1234", "VANTOREL_EXAMPLE_PASSWORD": "other secret"},
            "http://example.test:1234",
            "other secret",
        ),
        ({"VANTOREL_BASE_URL": "http://example.test:1234/api/"}, "http://example.test:1234/api", PASSWORD),
        ({"VANTOREL_BASE_URL": "", "VANTOREL_EXAMPLE_PASSWORD": ""}, "http://127.0.0.1:9008", PASSWORD),
    ],
)
def test_settings_come_from_the_environment(tmp_path, variables, base, password):
    result = run_snippet(
        "import vantorel_serving.client_example as c; print(c.BASE_URL); print(c.EXAMPLE_PASSWORD)",
        tmp_path,
        **variables,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == printed(base, password)


def test_the_password_setting_is_what_both_requests_send(service, workdir):
    result = run_client(workdir, "1\n", service.url, VANTOREL_EXAMPLE_PASSWORD="pässword 2")
    assert result.returncode == 0, result.stderr
    generate, encrypt, decrypt = service.requests[1:]
    assert generate.json == {"password": "pässword 2"}
    assert encrypt.fields["password"] == decrypt.fields["password"] == "pässword 2"


def test_functions_called_by_a_host_program_read_the_settings_when_they_run(service, workdir):
    code = (
        """if True:
        import vantorel_serving.client_example as c
        c.BASE_URL = %r
        c.EXAMPLE_PASSWORD = "set by the host"
        print(repr(c.workflow_with_master_key()))
        print(repr(c.main()))
    """
        % service.url
    )
    result = run_snippet(code, workdir, "1\n")  # the import itself sees no address: the default
    assert result.returncode == 0, result.stderr
    key_shown = [masked(k) for k in service.master_keys]
    assert result.stdout == printed(*complete(MASTER, key_shown[0], True), "None") + menu_then(
        *complete(KEYFILE, key_shown[1], False), "None"
    )
    assert [r.json for r in service.requests if r.json] == [{"password": "set by the host"}] * 2


# Complete workflows.


@pytest.mark.parametrize("choice", CHOICES)
def test_complete_run(service, workdir, choice):
    workflows = CHOICES[choice]
    result = run_client(workdir, choice + "\n", service.url)
    assert result.returncode == 0, result.stderr
    keys = service.master_keys
    assert len(keys) == len(workflows) and len(set(keys)) == len(keys)
    assert result.stdout == menu_then(
        *joined(workflows, lambda i, w: complete(w, masked(keys[i]), creates_sample=i == 0))
    )
    assert result.stderr == ""
    for key in keys:
        assert key not in result.stdout

    # Every result under tmp/, and nothing else there.
    tmp = workdir / "tmp"
    assert (tmp / "model.pt").read_bytes() == SAMPLE
    for i, w in enumerate(workflows):
        assert (workdir / w.package).read_bytes() == service.packages[i]
        assert (workdir / w.decrypted).read_bytes() == SAMPLE
    assert files_under(tmp) == sorted(
        ["model.pt"] + [p.split("/")[1] for w in workflows for p in (w.package, w.decrypted)]
    )

    # The requests: the health check, then the keyfile, the upload of model.pt and the upload
    # of the package each workflow stored, with exactly the workflow's form fields.
    expected = [("GET", "/health"), ("POST", "/generate-keyfile"), ("POST", "/encrypt-file"), ("POST", "/decrypt-file")]
    assert service.paths() == expected * len(workflows)
    for i, w in enumerate(workflows):
        health, generate, encrypt, decrypt = service.requests[4 * i : 4 * i + 4]
        assert health.body == b""
        assert generate.json == {"password": PASSWORD}
        fields = w.fields(PASSWORD, service.keyfiles[i], keys[i])
        assert (encrypt.fields, encrypt.file) == (fields, SAMPLE)
        assert (decrypt.fields, decrypt.file) == (fields, service.packages[i])
    for r in service.requests:
        # No headers of the client's own beyond what the HTTP library sends.
        assert {h.lower() for h in r.headers} <= {
            "host",
            "user-agent",
            "accept-encoding",
            "accept",
            "connection",
            "content-length",
            "content-type",
        }


def test_an_existing_model_file_is_uploaded_unchanged_and_never_rewritten(service, workdir):
    model = workdir / "tmp" / "model.pt"
    content = os.urandom(300_000) + b"\r\n\x00\n\r" + "模型".encode()
    model.write_bytes(content)
    os.chmod(model, 0o640)
    before = os.stat(model)
    result = run_client(workdir, "3\n", service.url)
    assert result.returncode == 0, result.stderr
    assert NOT_FOUND not in result.stdout
    assert [r.file for r in service.requests if r.path == "/encrypt-file"] == [content, content]
    after = os.stat(model)
    assert (after.st_ino, after.st_mtime_ns, after.st_mode) == (before.st_ino, before.st_mtime_ns, before.st_mode)
    assert model.read_bytes() == content
    assert (workdir / KEYFILE.decrypted).read_bytes() == (workdir / MASTER.decrypted).read_bytes() == content


def test_empty_model_file_round_trips(service, workdir):
    (workdir / "tmp" / "model.pt").write_bytes(b"")
    result = run_client(workdir, "2\n", service.url)
    assert result.returncode == 0, result.stderr
    assert (workdir / MASTER.decrypted).read_bytes() == b""


# The menu.


@pytest.mark.parametrize("line", ["02", "two", "", "1 2", "3.", "\u0661"])
def test_invalid_choice_runs_no_workflow(service, workdir, line):
    result = run_client(workdir, line + "\n", service.url)
    assert (result.returncode, result.stdout, result.stderr) == (0, menu_then(INVALID), "")
    assert service.requests == []
    assert files_under(workdir / "tmp") == []


def test_only_one_line_is_read(service, workdir):
    result = run_client(workdir, "x\n1\n", service.url)
    assert result.stdout == menu_then(INVALID)
    assert service.requests == []


def test_end_of_input_at_the_prompt(service, workdir):
    result = run_client(workdir, "", service.url)
    assert result.returncode == 1
    assert result.stdout == printed(*MENU) + PROMPT
    assert result.stderr.rstrip().splitlines()[-1] == "EOFError: EOF when reading a line"
    assert service.requests == []


# The service away or refusing.


@pytest.mark.parametrize("choice", CHOICES)
def test_service_stopped(dead_url, workdir, choice):
    result = run_client(workdir, choice + "\n", dead_url)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == menu_then(*joined(CHOICES[choice], lambda i, w: [*opening(w), CANNOT_CONNECT]))
    assert files_under(workdir / "tmp") == []


def test_health_check_answering_other_than_200(service, workdir):
    service.answer_with("/health", 503, "down")
    result = run_client(workdir, "3\n", service.url)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == menu_then(*opening(KEYFILE), NOT_RUNNING, SEPARATOR, *opening(MASTER), NOT_RUNNING)
    assert service.paths() == [("GET", "/health")] * 2


def test_other_errors_at_the_health_check_are_not_caught(workdir):
    # Not a connection failure: the HTTP library's own error for a URL it cannot use.
    result = run_client(workdir, "3\n", "nowhere")
    assert result.returncode == 1
    assert result.stdout == menu_then(*opening(KEYFILE))
    assert "requests.exceptions.MissingSchema" in result.stderr


@pytest.mark.parametrize("w", [KEYFILE, MASTER], ids=["keyfile", "master"])
def test_refused_encryption_keeps_an_earlier_package(service, workdir, w):
    body = json.dumps({"detail": "Tag mismatch\nsecond line"})
    service.answer_with("/encrypt-file", 500, body)
    earlier = workdir / w.package
    earlier.write_bytes(b"package of an earlier run")
    result = run_client(workdir, ("1" if w.keyfile else "2") + "\n", service.url)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == menu_then(*up_to_step_2(w, masked(service.master_keys[0]), True), w.encrypt_error + body)
    assert earlier.read_bytes() == b"package of an earlier run"
    assert ("POST", "/decrypt-file") not in service.paths()
    assert files_under(workdir / "tmp") == sorted(["model.pt", w.package.split("/")[1]])


@pytest.mark.parametrize("w", [KEYFILE, MASTER], ids=["keyfile", "master"])
def test_refused_decryption_keeps_an_earlier_decrypted_file(service, workdir, w):
    service.answer_with("/decrypt-file", 500, "Internal Server Error", "text/plain")
    earlier = workdir / w.decrypted
    earlier.write_bytes(b"earlier")
    result = run_client(workdir, ("1" if w.keyfile else "2") + "\n", service.url)
    assert (result.returncode, result.stderr) == (0, "")
    done = complete(w, masked(service.master_keys[0]), True)
    assert result.stdout == menu_then(
        *done[: done.index(w.decrypt_heading) + 1], w.decrypt_error + "Internal Server Error"
    )
    assert earlier.read_bytes() == b"earlier"
    assert (workdir / w.package).read_bytes() == service.packages[0]


def test_refused_keyfile_then_the_second_workflow_still_runs(service, workdir):
    service.answer_with("/generate-keyfile", 422, '{"detail":[{"msg":"Field required"}]}')
    result = run_client(workdir, "3\n", service.url)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == menu_then(
        *joined(
            [KEYFILE, MASTER],
            lambda i, w: [
                *opening(w),
                "Service is running.",
                "\nStep 1: Generating keyfile...",
                'Error generating keyfile: {"detail":[{"msg":"Field required"}]}',
            ],
        )
    )
    assert service.paths() == [("GET", "/health"), ("POST", "/generate-keyfile")] * 2
    assert files_under(workdir / "tmp") == []


@pytest.mark.parametrize("body", ["not json", "[1, 2]", '{"master_key": "00"}'])
def test_unusable_keyfile_answer_ends_the_run(service, workdir, body):
    service.answer_with("/generate-keyfile", 200, body)
    result = run_client(workdir, "3\n", service.url)
    assert result.returncode == 1
    assert result.stdout == menu_then(*opening(KEYFILE), "Service is running.", "\nStep 1: Generating keyfile...")
    assert result.stderr.startswith("Traceback")
    assert service.paths() == [("GET", "/health"), ("POST", "/generate-keyfile")]


# Files.


def test_without_a_tmp_folder_the_run_ends_with_file_not_found(service, tmp_path):
    result = run_client(tmp_path, "3\n", service.url)
    assert result.returncode == 1
    assert result.stdout.endswith("\n" + NOT_FOUND + "\n")
    last = result.stderr.rstrip().splitlines()[-1]
    assert last == "FileNotFoundError: [Errno 2] No such file or directory: 'tmp/model.pt'"
    assert files_under(tmp_path) == []
    assert ("POST", "/encrypt-file") not in service.paths()


def test_an_unwritable_package_file_ends_the_run(service, workdir):
    (workdir / KEYFILE.package).mkdir()
    result = run_client(workdir, "3\n", service.url)
    assert result.returncode == 1
    assert result.stdout.endswith(KEYFILE.encrypt_heading + "\n" + NOT_FOUND + "\n")
    assert "IsADirectoryError" in result.stderr
    assert MASTER.title not in result.stdout


# The master key on the console.


@pytest.mark.parametrize("key", ["0123456789abcdef" * 4, "ab" * 16, "abcdef"])
def test_masked_key_line_never_holds_the_key(service, workdir, key):
    service.answer_with("/generate-keyfile", 200, json.dumps({"keyfile_content": "{}", "master_key": key}))
    service.answer_with("/encrypt-file", 500, "stop")
    result = run_client(workdir, "2\n", service.url)
    assert result.returncode == 0, result.stderr
    line = next(x for x in result.stdout.splitlines() if x.startswith("Master key: "))
    assert key not in line and key not in result.stdout
    if len(key) >= 24:
        assert line == "Master key: " + masked(key)
    else:
        assert not set(line[len("Master key: ") :]) & set(key)
    # The key itself still goes to the service unchanged.
    assert service.requests[2].fields == {"master_key_content": key}


# Against the real service.


@pytest.fixture
def live_service(tmp_path):
    folder = tmp_path / "service"
    folder.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith("VANTOREL")}
    with service_support.live_service(folder, env, tmp_path / "server.log"):
        yield folder


def test_both_workflows_against_the_service(live_service):
    model = live_service / "tmp" / "model.pt"
    result = run_client(live_service, "3\n", None)  # the default address
    assert result.returncode == 0, result.stderr
    keys = re.findall(r"^Master key: (.*)$", result.stdout, re.M)
    assert len(keys) == 2 and all(re.fullmatch(r"[0-9a-f]{8}\.\.\.[0-9a-f]{4}", k) for k in keys)
    assert not re.search(r"[0-9a-f]{64}", result.stdout)
    assert result.stdout == menu_then(*joined([KEYFILE, MASTER], lambda i, w: complete(w, keys[i], i == 0)))
    assert model.read_bytes() == SAMPLE
    for w in (KEYFILE, MASTER):
        assert (live_service / w.decrypted).read_bytes() == SAMPLE
        package = json.loads((live_service / w.package).read_bytes())
        assert list(package) == ["version", "cipher", "nonce", "tag", "ciphertext"]


def test_existing_model_against_the_service(live_service):
    model = live_service / "tmp" / "model.pt"
    content = os.urandom(100_000)
    model.write_bytes(content)
    result = run_client(live_service, "1\n", None)
    assert result.returncode == 0, result.stderr
    assert NOT_FOUND not in result.stdout
    assert model.read_bytes() == (live_service / KEYFILE.decrypted).read_bytes() == content
