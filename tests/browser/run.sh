#!/usr/bin/env bash
# Runs the browser tests of the web client in headless Chromium.
#
# Usage: run.sh [BUILD_DIR]
# Against the real corvane fed by feedsim when CORVANE_BIN and FEEDSIM_BIN name
# the binaries, or when BUILD_DIR holds cmd/corvane/corvane and
# cmd/feedsim/feedsim; otherwise against the suite's own stand-in server.
# Screenshots of every view land in tests/browser/screenshots/.
#   CHROMIUM            browser binary (default: chromium on PATH)
#   BROWSER_TEST_JOBS   test files run at once (default 1, so that the
#                       printed timings are not disturbed by the others)
#   BROWSER_TEST_SERVER=stand-in   ignore BUILD_DIR and use the stand-in server
set -euo pipefail

if [ $# -gt 0 ] && [ -z "${CORVANE_BIN:-}${FEEDSIM_BIN:-}" ] && [ "${BROWSER_TEST_SERVER:-}" != stand-in ]; then
    build=$(cd "$1" && pwd)
    if [ -x "$build/cmd/corvane/corvane" ] && [ -x "$build/cmd/feedsim/feedsim" ]; then
        export CORVANE_BIN="$build/cmd/corvane/corvane" FEEDSIM_BIN="$build/cmd/feedsim/feedsim"
    fi
fi
if [ "${BROWSER_TEST_SERVER:-}" = stand-in ]; then
    unset CORVANE_BIN FEEDSIM_BIN
fi
cd "$(dirname "$0")"

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "run.sh: node and npm are needed (Debian: apt-get install nodejs npm)" >&2
    exit 1
fi

# Install the pinned packages when they are missing or the lock file changed.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
fi

if [ -z "${CHROMIUM:-}" ] && ! command -v chromium >/dev/null && ! command -v chromium-browser >/dev/null; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        echo "run.sh: installing Debian's chromium" >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium >/dev/null || {
            apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium >/dev/null
        }
    else
        echo "run.sh: chromium not found; install it or set CHROMIUM" >&2
        exit 1
    fi
fi

if [ -n "${CORVANE_BIN:-}" ] && [ -n "${FEEDSIM_BIN:-}" ]; then
    echo "browser tests against $CORVANE_BIN fed by $FEEDSIM_BIN"
else
    echo "browser tests against the stand-in server (set CORVANE_BIN and FEEDSIM_BIN for the real one)"
fi

exec node --test --test-concurrency="${BROWSER_TEST_JOBS:-1}" ./*.test.mjs
