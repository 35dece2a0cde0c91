# Shared by the scripts: package installation and the two build configurations.
set -euo pipefail

VARNO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VARNO_JOBS=${VARNO_JOBS:-$(nproc 2>/dev/null || echo 2)}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages that are not installed yet; runs apt-get update once, first.
install_packages() {
    local missing=()
    local p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$p")
        fi
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "== installing: ${missing[*]}"
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}

# What the build and the tests need on a fresh Debian machine.
BUILD_PACKAGES=(cmake make g++ libgtest-dev libgmock-dev binutils python3 nasm)
TEST_PACKAGES=(dosfstools mtools nasm ntfs-3g qemu-system-x86 fdisk ldmtool python3 libxml2-utils xxd bsdutils)
# The public header in every language mode with each compiler, and the installed library found by
# pkg-config.
TEST_PACKAGES+=(clang g++-mingw-w64-i686 pkg-config)

# configure_and_build DIR [cmake options...]: every option of the project is given, the defaults
# first and the caller's after them, so that a build directory configured earlier by another
# script (or by hand) is brought to exactly this configuration.
configure_and_build() {
    local dir=$1
    shift
    cmake -S "$VARNO_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNO_TESTS=ON -DVARNO_WERROR=ON \
        -DVARNO_SANITIZE=OFF -DVARNO_FUZZ=OFF -DVARNO_BENCH=OFF "$@"
    cmake --build "$dir" -j "$VARNO_JOBS"
}

# run_ctest DIR [ctest options...]: a configuration without tests is a failure, never a pass.
run_ctest() {
    local dir=$1
    shift
    (cd "$dir" && ctest --output-on-failure --no-tests=error --timeout 600 "$@")
}
