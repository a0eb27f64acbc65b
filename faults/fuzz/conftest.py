import faulthandler
import os
import sys

# The service helpers of the test suite (import_service, make_client) are shared, not copied.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tests"))


def pytest_configure(config):
    # A watchdog that needs no interpreter lock: should native code hang while holding
    # it, where pytest-timeout's own thread could not run, the process still ends with
    # every thread's traceback.
    seconds = os.environ.get("FUZZ_WATCHDOG_SECONDS")
    if seconds:
        faulthandler.dump_traceback_later(float(seconds), exit=True)
