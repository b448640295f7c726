#!/usr/bin/env bash
# Runs the browser tests of the web client in headless Chromium.
#
# Against the real server when CORVANE_BIN and FEEDSIM_BIN name the binaries,
# otherwise against the suite's own stand-in server. Screenshots of every view
# land in tests/browser/screenshots/.
#   CHROMIUM            browser binary (default: chromium on PATH)
#   BROWSER_TEST_JOBS   test files run at once (default 1, so that the
#                       printed timings are not disturbed by the others)
set -euo pipefail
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
