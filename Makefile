# Thin wrappers over scripts/setup, CMake and CTest.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
LISTEN     ?= 127.0.0.1:8080
DB         ?= tolvarine.db

.PHONY: all setup configure build test unit e2e test-sanitize test-tsan bench fuzz run clean

all: build

setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Every test: the unit tests under CTest, then the end-to-end suite against the real binary.
test: build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 600
	@$(MAKE) --no-print-directory e2e

unit: build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 600

# Node.js and the suite's npm packages are installed here, not by `setup`:
# the server itself needs neither.
e2e: build
	@bash scripts/setup --node
	@if [ -f tests/e2e/package.json ]; then \
	  cd tests/e2e && TOLVARINE_BUILD=$(abspath $(BUILD)) node --test --test-concurrency=1; \
	fi

# The unit tests again, built with AddressSanitizer and UndefinedBehaviorSanitizer;
# any finding fails the run.
test-sanitize: setup
	@cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVARINE_SANITIZE=address >/dev/null
	@cmake --build build-sanitize -j $(JOBS) --target unit_tests
	@ASAN_OPTIONS=abort_on_error=0:detect_stack_use_after_return=1 \
	 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	 ctest --test-dir build-sanitize -j $(JOBS) --output-on-failure --timeout 900

# The tests of every module that runs threads (the runtime, the queue and
# every server module but the command line) under ThreadSanitizer.
test-tsan: setup
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVARINE_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target concurrency_tests
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	 ctest --test-dir build-tsan -R '^(runtime|queue|mcp|http|tools|server)_' -j $(JOBS) --output-on-failure --timeout 900

bench:
	@bash scripts/setup --node
	@cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build-release -j $(JOBS)
	@bash scripts/bench build-release

# The libFuzzer targets (clang 14), each for FUZZ_SECONDS, with its largest
# input in bytes; not part of `make test` or CI. Findings land in
# build-fuzz/fuzz-findings/.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = http_framing:16384 jsonrpc_message:16384 arg_readers:16384 inbox_address:512 \
               bearer_tokens:4096 command_line:2048 request_log:16384 host_check:1024 agent_name:1024

fuzz:
	@bash scripts/setup --fuzz
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTOLVARINE_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	@bash scripts/fuzz build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Builds only the server, so that a fresh machine reaches the listening line
# without compiling every test first.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target tolvarine-server
	@exec $(BUILD)/server/tolvarine-server --listen $(LISTEN) --db $(DB)

clean:
	rm -rf build build-sanitize build-tsan build-release build-fuzz
