# Corvane: `make run` and `make test` do all set-up on a fresh Debian 12 machine.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
RELEASE := build/release
ASAN := build/asan
TSAN := build/tsan
CMAKE_FLAGS ?=
FUZZ := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-14
SOAK_SECONDS ?= 600
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps build run test unit browser sanitize sanitize-address sanitize-thread bench fuzz soak install format format-check clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)

# Starts the tracker.
run: build
	@scripts/run.sh $(RELEASE)

# Every suite: unit and integration tests (CTest), then the browser tests.
test: build
	@ctest --test-dir $(RELEASE) --output-on-failure -j $(JOBS) --timeout 300
	@if [ -x tests/browser/run.sh ]; then tests/browser/run.sh $(RELEASE); fi

# Unit and integration tests under AddressSanitizer+UBSan, then ThreadSanitizer.
sanitize: sanitize-address sanitize-thread

sanitize-address: deps
	@cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=address -DCORVANE_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN) --output-on-failure -j $(JOBS) -L 'unit|integration' --timeout 600

sanitize-thread: deps
	@cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=thread -DCORVANE_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN) -j $(JOBS)
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN) --output-on-failure -j $(JOBS) -L 'unit|integration' --timeout 600

# Google Benchmarks of every hot path, then the load scripts.
bench: build
	@for b in $(RELEASE)/bench/*_bench; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done
	@for s in bench/*.sh; do [ -x "$$s" ] || continue; echo "== $$s"; "$$s" $(RELEASE); done

# libFuzzer targets for every input boundary (clang, ASan+UBSan), each run for
# FUZZ_SECONDS (default 60); corpus, crashes and logs under build/fuzz/work.
fuzz:
	@CORVANE_FUZZ=1 CORVANE_NO_BROWSER=1 scripts/install-deps.sh
	@cmake -S fuzz -B $(FUZZ) -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) >/dev/null
	@cmake --build $(FUZZ) -j $(JOBS)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run.sh $(FUZZ)

# Long run of the tracker against feedsim with WebSocket and REST clients,
# SOAK_SECONDS long (default 600); not part of make test.
soak: build
	@SOAK_SECONDS=$(SOAK_SECONDS) tests/soak/run.sh $(RELEASE)

# The programs, the systemd unit and the example configuration, under PREFIX
# (default /usr/local) and DESTDIR.
install:
	@CORVANE_NO_BROWSER=1 scripts/install-deps.sh
	@cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS) --target corvane feedprobe feedsim
	@DESTDIR="$(DESTDIR)" PREFIX="$(PREFIX)" packaging/install.sh $(RELEASE)

# Every C++ file in the layout of .clang-format: format rewrites them,
# format-check fails on the first that differs.
CXX_FILES = git ls-files -z '*.cpp' '*.h' '*.inc'
format:
	@CORVANE_FORMAT=1 CORVANE_NO_BROWSER=1 scripts/install-deps.sh
	@$(CXX_FILES) | xargs -0 clang-format -i

format-check:
	@CORVANE_FORMAT=1 CORVANE_NO_BROWSER=1 scripts/install-deps.sh
	@$(CXX_FILES) | xargs -0 clang-format --dry-run -Werror

clean:
	rm -rf build
