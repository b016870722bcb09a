# The commands a developer and CI use. `make test` and `make run` install what
# is missing first, so they work on a fresh Debian 12 machine.

SHELL := /bin/bash
# Every test runs under ASan+UBSan; the CTest suites run once more under TSan.
TEST_PRESET ?= asan-ubsan
RACE_PRESET ?= tsan
PORT ?= 8080
# Seconds each fuzz target runs in `make fuzz`.
FUZZ_SECONDS ?= 300

.PHONY: deps run-deps build test run bench format tidy clean fuzz soak

deps:
	@scripts/install-deps

# What building and running need: nothing for the tests, and a local
# PostgreSQL only when `make run` is to use one (OVRIN_DB_BACKEND=postgres).
run-deps:
	@scripts/install-deps --run $(if $(filter postgres,$(OVRIN_DB_BACKEND)),--postgres)

build: run-deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target ovrin-server

test: deps
	@cmake --preset $(TEST_PRESET) >/dev/null
	@cmake --build --preset $(TEST_PRESET)
	@cmake --preset $(RACE_PRESET) >/dev/null
	@cmake --build --preset $(RACE_PRESET)
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz --target fuzz_targets
	@scripts/run-tests build/$(TEST_PRESET) build/$(RACE_PRESET) build/fuzz

run: build
	@scripts/run-local build/release/ovrin-server

bench: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release
	@bench/run-all build/release

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

# clang-tidy 16 reads our C++23 with two hints (clang 16 implements what
# <expected> needs without announcing it).
tidy:
	@cmake --preset debug >/dev/null
	@git ls-files 'internal/*.cpp' 'cmd/*.cpp' | grep -v _test.cpp | xargs -P2 -n4 clang-tidy-16 \
	  -p build/debug --quiet --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts \
	  --extra-arg=-D__cpp_concepts=202002L --extra-arg=-Wno-unknown-warning-option

clean:
	@rm -rf build

# A ten-minute mixed load on the release binary, its memory sampled
# (SOAK_SECONDS to change the length).
soak: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target ovrin-server
	@bench/soak/run-soak.sh build/release/ovrin-server

# Builds the libFuzzer targets (clang 16, ASan+UBSan) and runs each for
# FUZZ_SECONDS on a scratch copy of its corpus; a crash fails and leaves its
# input in build/fuzz/fuzz-artifacts/<target>/.
fuzz:
	@scripts/install-deps --fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz --target fuzz_targets
	@scripts/run-fuzz build/fuzz $(FUZZ_SECONDS)
