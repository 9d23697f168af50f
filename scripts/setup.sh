# Sourced by the scripts in this folder: installs the Debian packages that are missing.
# mervane_install_system_packages [PACKAGE...]: what any build of the module needs, plus the given
# packages.
mervane_install_system_packages() {
    local wanted=(g++ libeigen3-dev "$@")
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
