#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
set -euo pipefail
# clang is the distribution's default one; its sanitizer runtime package is named after its
# version, which is only known once the package lists are read.
packages=(cmake ninja-build g++ clang pkg-config libicu-dev zlib1g-dev
          libgtest-dev libgmock-dev libbenchmark-dev qt6-base-dev qt6-qpa-plugins
          libsqlite3-dev)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
# The clang-N package the default clang stands for, and its runtime package.
clang_runtime() {
  local version
  version=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1)
  [ -n "$version" ] && echo "libclang-rt-$version-dev"
}
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
updated=0
update() {
  [ "$updated" = 1 ] && return 0
  if ! $sudo_cmd apt-get update -qq; then
    echo "deps.sh: the package archive cannot be reached (apt-get update failed); connect this machine" \
         "or install by hand: $*" >&2
    exit 1
  fi
  updated=1
}
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
runtime=$(clang_runtime || true)
if [ -z "$runtime" ] && [ ${#missing[@]} -gt 0 ]; then
  update "${missing[*]}"
  runtime=$(clang_runtime || true)
fi
[ -n "$runtime" ] && ! installed "$runtime" && missing+=("$runtime")
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  update "${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
