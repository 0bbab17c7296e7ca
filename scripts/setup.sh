# Sourced by scripts/twinsel and scripts/test: installs the Debian packages the build
# needs when any is missing, and configures and builds a preset. Everything it prints
# goes to standard error.

# The release build takes Debian's hardening flags from dpkg-buildflags (dpkg-dev).
TWINSEL_PACKAGES="cmake ninja-build g++ pkg-config libssl-dev libre2-dev liburing-dev libsqlite3-dev libgtest-dev libgmock-dev util-linux dpkg-dev"
# What the tests need beyond the build: fault injection (strace), ext4 images for the files
# cache's loop-device tests (mkfs.ext4, debugfs), the fuzzers (clang with its runtime), the
# manual page check (groff), the completion's word splitting (bash-completion) and the Debian
# package (file, lintian).
TWINSEL_TEST_PACKAGES="strace e2fsprogs clang libclang-rt-14-dev groff-base bash-completion file lintian"

# twinsel_install_packages [EXTRA_PACKAGE...]: installs what is missing of the build's
# packages and of the extra ones.
twinsel_install_packages() {
  local missing=()
  local p
  for p in $TWINSEL_PACKAGES "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq </dev/null >&2 || return 1
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" </dev/null >&2
}

# twinsel_build PRESET [TARGET...]: configures the preset once, then builds. The build's
# chatter goes to standard error.
twinsel_build() {
  local preset="$1"
  shift
  local top
  top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  cd "$top" || return 1
  if [ ! -f "build/$preset/build.ninja" ]; then
    cmake --preset "$preset" >&2 || return 1
  fi
  if [ $# -gt 0 ]; then
    cmake --build --preset "$preset" --target "$@" >&2
  else
    cmake --build --preset "$preset" >&2
  fi
}
