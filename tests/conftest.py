import os
import subprocess
import sys

import pytest


@pytest.fixture
def run_python(tmp_path):
    """Runs a snippet in a fresh interpreter (working directory: tmp_path)."""

    def run(code, *args, env=None, cwd=None, input=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        return subprocess.run(
            [sys.executable, "-c", code, *args],
            capture_output=True,
            text=True,
            env=full_env,
            cwd=cwd or tmp_path,
            input=input,
            timeout=120,
        )

    return run
