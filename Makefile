# The commands a developer and CI use. `make test` and `make run` install what
# is missing first, so they work on a fresh Debian 12 machine.

SHELL := /bin/bash
# Every test runs under ASan+UBSan; the CTest suites run once more under TSan.
TEST_PRESET ?= asan-ubsan
RACE_PRESET ?= tsan
PORT ?= 8080

.PHONY: deps build test run bench format tidy clean

deps:
	@scripts/install-deps

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target ovrin-server

test: deps
	@cmake --preset $(TEST_PRESET) >/dev/null
	@cmake --build --preset $(TEST_PRESET)
	@cmake --preset $(RACE_PRESET) >/dev/null
	@cmake --build --preset $(RACE_PRESET)
	@scripts/run-tests build/$(TEST_PRESET) build/$(RACE_PRESET)

run: build
	@scripts/run-local build/release/ovrin-server

bench: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release
	@bench/run-all build/release

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

tidy:
	@cmake --preset debug >/dev/null
	@git ls-files 'internal/*.cpp' 'cmd/*.cpp' | xargs clang-tidy -p build/debug --quiet

clean:
	@rm -rf build
