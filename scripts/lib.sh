# Shell helpers shared by the scripts in this folder (sourced, not run).

# find_python 3.12: the path of that interpreter, from PATH or from pyenv's versions.
find_python() {
    local v=$1 p
    if p=$(command -v "python$v") && "$p" -c '' >/dev/null 2>&1; then
        echo "$p"; return 0
    fi
    # pyenv installs every version but may put only some on PATH.
    if command -v pyenv >/dev/null 2>&1; then
        for p in "$(pyenv root)"/versions/"$v".*/bin/python"$v"; do
            [ -x "$p" ] && { echo "$p"; return 0; }
        done
    fi
    return 1
}

# pip_install CMD...: runs a pip command without pip's notes about unreachable extra
# indexes, which are noise here.
pip_install() {
    "$@" 2> >(grep -v "is neither a file nor a directory" >&2)
}

# make_venv PYTHON DIR [fresh]: a virtual environment in DIR with a current pip; made
# anew when asked to or when DIR holds none.
make_venv() {
    local py=$1 venv=$2 fresh=${3:-}
    if [ -n "$fresh" ] || [ ! -x "$venv/bin/python" ]; then
        rm -rf "$venv"
        "$py" -m venv "$venv" && pip_install "$venv/bin/python" -m pip install -q --upgrade pip
    fi
}

# The checkout these helpers belong to, wherever the calling script was started from.
vantorel_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# install_build_requirements VENV: what building the wheel needs, installed into VENV:
# pyproject.toml's build requirements, then whatever scikit-build-core asks for on top
# (cmake or ninja from PyPI where the machine's own are missing or too old). Done again
# only when pyproject.toml is newer than the last time.
install_build_requirements() {
    local py=$1/bin/python stamp=$1/.vantorel-build-requirements reqs
    [ "$stamp" -nt "$vantorel_root/pyproject.toml" ] && return 0
    # 3.10 has no tomllib; pip carries a copy of the same reader.
    mapfile -t reqs < <(cd "$vantorel_root" && "$py" -c '
try:
    import tomllib
except ImportError:
    from pip._vendor import tomli as tomllib
with open("pyproject.toml", "rb") as f:
    print(*tomllib.load(f)["build-system"]["requires"], sep="\n")') &&
        [ ${#reqs[@]} -gt 0 ] && pip_install "$py" -m pip install -q "${reqs[@]}" || return 1
    mapfile -t reqs < <(cd "$vantorel_root" && "$py" -c '
from scikit_build_core.build import get_requires_for_build_wheel
for req in get_requires_for_build_wheel():
    print(req)')
    if [ ${#reqs[@]} -gt 0 ]; then
        pip_install "$py" -m pip install -q "${reqs[@]}" || return 1
    fi
    touch "$stamp"
}

# install_project VENV EXTRAS [PIP OPTIONS...]: builds this checkout into VENV as a wheel
# and installs it with the dependencies of the extras given ("test", ...). pip always
# rebuilds and reinstalls a project given as a folder, so the build is current whatever
# version stands there.
#
# In CI (CI=true), or with VANTOREL_ISOLATED_BUILD=1, the build runs in pip's isolated
# environment, as a user's `pip install .` does. Elsewhere it runs in VENV itself
# (--no-build-isolation, the build requirements installed there first): the CMake folder
# build/<wheel tag> then sees the same compiler flags and paths each time, so a rebuild
# compiles only the sources that changed (an isolated build, in a new temporary
# environment each time, compiles everything).
install_project() {
    local venv=$1 extras=$2
    shift 2
    if [ "${CI:-}" != true ] && [ "${VANTOREL_ISOLATED_BUILD:-}" != 1 ]; then
        install_build_requirements "$venv" || return 1
        set -- --no-build-isolation "$@"
    fi
    (cd "$vantorel_root" && pip_install "$venv/bin/python" -m pip install -q "$@" ".[$extras]")
}

# fault_venv: prints the test environment of one interpreter (FAULT_PYTHON, default 3.12)
# with this checkout installed, for the fault runs. An environment that scripts/test
# made is reused; set VANTOREL_INSTALLED=1 to skip the rebuild when it is known current.
fault_venv() {
    local v=${FAULT_PYTHON:-3.12} py venv
    venv=$PWD/.venv-test/$v
    py=$(find_python "$v") || { echo "python$v: not found" >&2; return 1; }
    make_venv "$py" "$venv" >&2 || return 1
    if [ "${VANTOREL_INSTALLED:-}" != 1 ]; then
        install_project "$venv" test >&2 || return 1
    fi
    echo "$venv"
}

# run_fault_driver NAME [ARGS...]: runs faults/NAME.py with ARGS in fault_venv's
# environment, in place of the calling script.
run_fault_driver() {
    local name=$1 venv
    shift
    venv=$(fault_venv) || exit 1
    exec "$venv/bin/python" "faults/$name.py" "$@"
}

# Versions of the style tools, pinned so that every machine formats alike.
CLANG_FORMAT_VERSION=23.1.8
RUFF_VERSION=0.17.8

# tools_venv: prints a virtual environment (.venv-tools) with clang-format and ruff at
# the pinned versions, made or brought up to them when needed.
tools_venv() {
    local venv=$PWD/.venv-tools py
    if [ ! -x "$venv/bin/ruff" ] || [ ! -x "$venv/bin/clang-format" ] ||
       [ "$("$venv/bin/ruff" --version 2>/dev/null)" != "ruff $RUFF_VERSION" ] ||
       ! "$venv/bin/clang-format" --version 2>/dev/null | grep -q "version $CLANG_FORMAT_VERSION"; then
        py=$(find_python 3.12 || find_python 3.13 || find_python 3.11 || find_python 3.10) ||
            { echo "no python3.10 to 3.13 for the style tools" >&2; return 1; }
        make_venv "$py" "$venv" >&2 || return 1
        pip_install "$venv/bin/python" -m pip install -q "clang-format==$CLANG_FORMAT_VERSION" \
            "ruff==$RUFF_VERSION" >&2 || return 1
    fi
    echo "$venv"
}
