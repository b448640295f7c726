#!/usr/bin/env bash
# Installs the Debian packages Corvane builds and tests with. Idempotent: it
# only calls apt-get (and only then updates the package lists) when something
# is missing, and says nothing when everything is present.
set -euo pipefail

packages=(
  cmake ninja-build pkg-config
  libboost1.81-dev zlib1g-dev libdeflate-dev libfmt-dev libspdlog-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
)
# The build fetches the page's libraries with npm (once; assets/CMakeLists.txt),
# and the browser tests run on node: Debian's node/npm unless a node is already
# on PATH (a node from elsewhere ships its own npm, which Debian's would conflict with).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
# Browser tests: Debian's chromium.
if [ "${CORVANE_NO_BROWSER:-}" != 1 ]; then
  packages+=(chromium)
fi
# make format and make format-check: clang-format.
if [ "${CORVANE_FORMAT:-}" = 1 ]; then
  packages+=(clang-format)
fi
# Fuzz targets (make fuzz): clang with libFuzzer and the sanitizer runtimes.
if [ "${CORVANE_FUZZ:-}" = 1 ]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
