# Sourced by the scripts in this folder: installs the Debian packages the build needs, if missing.
mervane_install_system_packages() {
    local wanted=(g++ libeigen3-dev libgtest-dev libbenchmark-dev)
    wanted+=(clang-14 libclang-rt-14-dev)  # the fuzz target: libFuzzer comes with clang only
    command -v cmake >/dev/null 2>&1 || wanted+=(cmake)
    local missing=()
    for pkg in "${wanted[@]}"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo=sudo
        echo "== installing ${missing[*]}"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
    fi
}
