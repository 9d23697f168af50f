# Sourced by the scripts in this folder, from the clone's root: installs the Debian packages that are
# missing and makes the clone's own virtual environment, .venv/, since Debian's and Ubuntu's Python
# refuse packages installed system-wide (PEP 668).

# mervane_install_system_packages [PACKAGE...]: what any build of the module needs, plus the given
# packages.
mervane_install_system_packages() {
    local wanted=(g++ libeigen3-dev "$@")
    command -v cmake >/dev/null 2>&1 || wanted+=(cmake)
    # Debian splits venv, pip and the headers the module compiles against out of its Python; another
    # Python found first (pyenv's, a conda one) carries its own.
    local python
    python=$(command -v python3 || true)
    if [ -z "$python" ] || dpkg -S "$(readlink -f "$python")" >/dev/null 2>&1; then
        wanted+=(python3 python3-venv python3-pip python3-dev)
    fi
    local missing=()
    for pkg in "${wanted[@]}"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo=sudo
        echo "== installing ${missing[*]}"
        # Waits for another apt or dpkg run to finish instead of failing on its lock.
        $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}"
    fi
}

# mervane_venv: makes .venv/ from the first python3 on the PATH, unless a working one of Python 3.10
# or newer is there already, and puts it first on the PATH for the rest of the script (as
# `source .venv/bin/activate` does), so that python3, pip and the commands they install are its own.
mervane_venv() {
    if ! python3 -c 'import sys; sys.exit(sys.version_info < (3, 10))'; then
        echo "mervane needs Python 3.10 or newer; python3 is $(python3 --version 2>&1)" >&2
        return 1
    fi
    if ! .venv/bin/python3 -c 'import sys, pip; sys.exit(sys.version_info < (3, 10))' >/dev/null 2>&1; then
        # --clear: a .venv left half-made (by a Python without venv's ensurepip) is made anew.
        echo "== making the virtual environment .venv with $(python3 --version)"
        python3 -m venv --clear .venv
    fi
    export VIRTUAL_ENV="$PWD/.venv"
    export PATH="$VIRTUAL_ENV/bin:$PATH"
    hash -r
}
