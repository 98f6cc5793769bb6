# Korvel: `make run`, `make test`, `make build`, `make bench`. Each target installs what a fresh
# Debian 12 machine lacks first (scripts/install-deps, apt; npm for the web interface).
SHELL := /bin/bash
BUILD ?= build
ASAN_BUILD ?= build-asan
# clang-tidy reads its compile commands from a configuration without precompiled headers (clang
# cannot read GCC's) whose unity batches it checks whole (KORVEL_LINT, scripts/tidy-units).
LINT_BUILD ?= build-lint
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CLANG_TIDY ?= clang-tidy-16
CLANG_FORMAT ?= clang-format-16
# clang 16 knows C++23 as c++2b and reads libstdc++ 12's <expected> only when it believes concepts are complete.
TIDY_EXTRA := --extra-arg=-std=c++2b --extra-arg=-Wno-builtin-macro-redefined --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L --extra-arg=-Wno-unknown-warning-option
SOURCES = $(shell git ls-files -co --exclude-standard -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h')

.PHONY: all deps web configure build run test test-unit lint format test-asan bench clean install

all: build

deps:
	@scripts/install-deps

# The browser interface (web/out) must exist before CMake globs it into the executable.
web: deps
	@scripts/build-web

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: deps web $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only the executable (with the interface embedded): a newcomer's first command does not wait for the tests.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target korvel
	@mkdir -p data
	TERVANE_DEV_MODE=1 ./$(BUILD)/korvel

# Lays this Debian 12 host out for the panel (packages, /usr/local/bin/korvel, its unit) and starts it.
install: build
	scripts/install-host --binary $(BUILD)/korvel

lint: deps web
	@echo "lint: floors"
	@scripts/check-floors
	@echo "lint: clang-format"
	@$(CLANG_FORMAT) --dry-run --Werror $(SOURCES)
	@cmake -S . -B $(LINT_BUILD) -G Ninja -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON -DKORVEL_UNITY=ON -DKORVEL_LINT=ON -DBUILD_TESTING=OFF $(CMAKE_FLAGS) >/dev/null
	@echo "lint: clang-tidy"
	@scripts/tidy-units $(LINT_BUILD) | xargs -P $(JOBS) -n 1 \
	  scripts/tidy-file $(CLANG_TIDY) 120 --quiet -p $(LINT_BUILD) $(TIDY_EXTRA) 2>&1 | grep -v -E '^[0-9]+ warnings? generated|^Suppressed|^Use -header-filter' ; \
	  test "$${PIPESTATUS[0]}$${PIPESTATUS[1]}" = 00

format: deps
	$(CLANG_FORMAT) -i $(SOURCES)

# One test job more than cores: part of the integration and host tiers waits on the services it
# drives (a reload, the host's cron minute, a header deadline), and the spare job fills that time.
# No test runs near the time limit: the slowest take about a minute on a busy two-core machine.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 1 )))

test: lint
	cmake -S . -B $(BUILD) -G Ninja -DKORVEL_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

test-asan: deps web
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -L 'unit|api' --timeout 900

bench: build
	bench/run
	bench/panel_tls
	cmake -S . -B $(BUILD) -DKORVEL_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target usage_bench stream_bench sftp_bench files_bench domains_bench databases_bench wordpress_bench backup_bench snapshot_bench
	bench/usage
	bench/stream
	bench/files
	bench/server
	bench/memory
	bench/sftp/run
	bench/domains
	bench/databases
	bench/wordpress
	bench/backup
	bench/snapshot
	bench/snapshots

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(LINT_BUILD)

# Coverage-guided fuzzing of the parsers that read outside bytes (not part of `make test`):
# FUZZ_SECONDS per target (default 60); fails on any crash, leak or time-out.
.PHONY: fuzz
fuzz: deps
	@scripts/install-deps fuzz
	JOBS=$(JOBS) fuzz/run
