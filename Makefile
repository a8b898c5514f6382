# quilt's front door.
#
#   make demo     set up (as for the tests), build and install the wheel into .venv, and run the
#                 demo: a synthetic image cut into patches and put back (DEMO_ARGS passes options,
#                 e.g. make demo DEMO_ARGS='--size 1024 --patch 32 --stride 16').
#   make test     set up (.venv, build, test, demo and dask requirements, GoogleTest), then
#                 build and run every test: native release, AddressSanitizer+UBSan,
#                 ThreadSanitizer, the wheel with the Python tests (also under python -O),
#                 the Python tests again on
#                 an AddressSanitizer+UBSan module, the release wheel in fresh 3.12 and
#                 3.13 environments, and the other platforms' wheels under emulation
#                 (test-cross); prints a summary and fails if anything failed.
#   make wheel    the release sdist and manylinux wheel in build/release/dist, built with Zig's
#                 compiler for glibc 2.28, repaired with auditwheel and audited
#                 (tools/release-wheel); PLATFORM=linux-aarch64 | macos-arm64 | macos-x86_64 |
#                 windows-amd64 cross-builds another platform's wheel beside it (tools/platforms
#                 lists them; default linux-x86_64).
#   make lint     ruff's lint and format checks over the Python files and clang-format's over the
#                 tracked C++ files (tools/lint): prints every finding and fails if there is any.
#   make format   applies them: ruff's safe fixes (import order included), ruff format,
#                 clang-format -i; what only a person can fix is printed.
#   make docs     the docs site in build/docs/html (guide, API reference, the executed example
#                 gallery, performance, design), warnings as errors, in its own environment
#                 build/docs-venv made on first use (tools/build-docs).
#   make bench    the benchmarks against PyTorch's fold, a NumPy loop and the copy bandwidth
#                 (BENCH_ARGS passes options, e.g. BENCH_ARGS=--quick).
#   make bench-dask  quilt.dask (fold, sliding_window) through Zarr, threaded and on a LocalCluster,
#                 against quilt in memory
#                 on one machine (BENCH_ARGS=--quick for a small case).
#   make bench-sliding  quilt.sliding_window against MONAI's sliding-window inference on the CPU,
#                 the same torch models on both (BENCH_ARGS=--quick for two small cases), in
#                 build/bench-sliding-venv (made on first use, some 4 GB).
#
# Each stage also runs alone: make setup | install | test-native | test-asan | test-tsan |
# test-python | test-python-optimized | test-python-asan | test-wheel | test-cross.
# Knobs: JOBS (default: nproc), QUILT_WERROR (default ON), TSAN_TESTS (a ctest -R filter for the
# ThreadSanitizer run, e.g. `make test-tsan TSAN_TESTS='Pool|FoldAdd'`; empty runs the whole suite),
# PLATFORM (make wheel's), CROSS_STEPS (make test-cross's, e.g. linux-aarch64-native).

SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c
.DEFAULT_GOAL := test

ROOT := $(patsubst %/,%,$(dir $(abspath $(lastword $(MAKEFILE_LIST)))))
VENV := $(ROOT)/.venv
VENV_PYTHON := $(VENV)/bin/python
BUILD := $(ROOT)/build
REPORTS := $(BUILD)/reports

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
QUILT_WERROR ?= ON
# The whole suite runs under ThreadSanitizer by default (it takes seconds).
TSAN_TESTS ?=

# The venv's tools (cmake, ctest, ninja, pytest) come first.
export PATH := $(VENV)/bin:$(PATH)
export JOBS
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
export PIP_DISABLE_PIP_VERSION_CHECK := 1
export ASAN_OPTIONS := halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS := halt_on_error=1:print_stacktrace=1
# die_after_fork=0: a process forked after its pool exists must be able to start a new pool.
export TSAN_OPTIONS := halt_on_error=1:second_deadlock_stack=1:die_after_fork=0

# What every build directory is configured with; each stage adds what it builds. The native test
# stages build the GoogleTest suite, the module only where the Python tests load it.
CMAKE_CONFIGURE = cmake -S $(ROOT) -G Ninja -DQUILT_WERROR=$(QUILT_WERROR)
NATIVE_TESTS = -DQUILT_BUILD_TESTS=ON
WITH_MODULE = -DQUILT_BUILD_MODULE=ON "-DPython_EXECUTABLE=$$(readlink -f $(VENV_PYTHON))"
# The sanitizer builds keep assertions and debug information, with light optimisation.
SANITIZER_BUILD = -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1"
SANITIZED_NATIVE_TESTS = $(NATIVE_TESTS) $(SANITIZER_BUILD) -DQUILT_BUILD_MODULE=OFF

DEMO_ARGS ?=
BENCH_ARGS ?=
# The platform make wheel builds for (a name in tools/platforms).
PLATFORM ?= linux-x86_64
# The steps of make test-cross (tools/test-cross); empty: its default ones.
CROSS_STEPS ?=

TEST_STAGES := native asan tsan python python-optimized python-asan wheel cross
# `make test` sets up once and then runs each stage with QUILT_SET_UP=1; a stage run alone sets
# up first.
SETUP := $(if $(QUILT_SET_UP),,setup)

.PHONY: demo test lint format docs bench bench-dask bench-sliding setup install wheel clean
.PHONY: test-native test-asan test-tsan test-python test-python-optimized test-python-asan test-wheel test-cross

test:
	@rm -rf $(REPORTS) && mkdir -p $(REPORTS)
	@if ! $(MAKE) --no-print-directory setup; then \
	    echo "make test: set-up failed; nothing was built or run." >&2; exit 1; \
	fi
	@results=(); \
	for stage in $(TEST_STAGES); do \
	    if $(MAKE) --no-print-directory QUILT_SET_UP=1 test-$$stage; then results+=("$$stage=0"); \
	    else results+=("$$stage=$$?"); fi; \
	done; \
	$(VENV_PYTHON) $(ROOT)/tools/test-summary $(REPORTS) "$${results[@]}"

setup:
	@printf '\n==> %s\n' "set-up"
	@bash $(ROOT)/tools/setup $(VENV)

# The lint tools (pyproject.toml's lint group) come with the set-up, like every target's tools.
lint: $(SETUP)
	@printf '\n==> %s\n' "lint: ruff check, ruff format --check, clang-format --dry-run"
	@bash $(ROOT)/tools/lint $(VENV)

format: $(SETUP)
	@printf '\n==> %s\n' "format: ruff check --fix, ruff format, clang-format -i"
	@bash $(ROOT)/tools/lint --fix $(VENV)

test-native: $(SETUP)
	@printf '\n==> %s\n' "native tests: release build in build/release"
	@$(CMAKE_CONFIGURE) -B $(BUILD)/release $(NATIVE_TESTS) -DCMAKE_BUILD_TYPE=Release $(WITH_MODULE)
	@cmake --build $(BUILD)/release -j $(JOBS)
	@bash $(ROOT)/tools/run-native-tests $(BUILD)/release $(REPORTS)/native.xml

test-asan: $(SETUP)
	@printf '\n==> %s\n' "native tests: AddressSanitizer + UBSan build in build/asan"
	@$(CMAKE_CONFIGURE) -B $(BUILD)/asan -DQUILT_SANITIZE=address $(SANITIZED_NATIVE_TESTS)
	@cmake --build $(BUILD)/asan -j $(JOBS)
	@bash $(ROOT)/tools/run-native-tests $(BUILD)/asan $(REPORTS)/asan.xml

test-tsan: $(SETUP)
	@printf '\n==> %s\n' "native tests: ThreadSanitizer build in build/tsan$(if $(TSAN_TESTS), (tests matching '$(TSAN_TESTS)'))"
	@$(CMAKE_CONFIGURE) -B $(BUILD)/tsan -DQUILT_SANITIZE=thread $(SANITIZED_NATIVE_TESTS)
	@cmake --build $(BUILD)/tsan -j $(JOBS)
	@bash $(ROOT)/tools/run-native-tests $(BUILD)/tsan $(REPORTS)/tsan.xml $(if $(TSAN_TESTS),-R '$(TSAN_TESTS)')

# Builds the wheel without isolation (the venv has the build requirements), checks that it is the
# one stable-ABI wheel, installs it and imports the package from outside the source tree.
install: $(SETUP)
	@printf '\n==> %s\n' "wheel build and install into .venv"
	@rm -rf $(BUILD)/dist
	@$(VENV_PYTHON) -m pip wheel $(ROOT) --quiet --no-deps --no-build-isolation -w $(BUILD)/dist \
	    "-Cbuild-dir=$(BUILD)/{wheel_tag}" -Ccmake.define.QUILT_WERROR=$(QUILT_WERROR)
	@wheels=($(BUILD)/dist/*.whl); \
	if [ "$${#wheels[@]}" -ne 1 ] || [[ "$${wheels[0]}" != *-cp312-abi3-linux_*.whl ]]; then \
	    echo "install: expected one cp312-abi3 wheel in $(BUILD)/dist, found: $${wheels[*]}" >&2; exit 1; \
	fi; \
	echo "built $$(basename "$${wheels[0]}")"; \
	$(VENV_PYTHON) -m pip install --quiet --force-reinstall --no-deps "$${wheels[0]}"
	@cd / && $(VENV_PYTHON) -c 'import _quilt_native, quilt; print("imported", quilt.__file__)'

test-python: install
	@printf '\n==> %s\n' "Python tests"
	@mkdir -p $(REPORTS)
	@cd $(ROOT) && $(VENV_PYTHON) -m pytest tests/python -p no:cacheprovider \
	    --junitxml=$(REPORTS)/python.xml -o junit_family=xunit2

# The Python tests again under `python -O`, which drops every assert statement: nothing in the
# package may depend on one (the tests' own asserts are rewritten by pytest and still run).
test-python-optimized: install
	@printf '\n==> %s\n' "Python tests under python -O"
	@mkdir -p $(REPORTS)
	@cd $(ROOT) && $(VENV_PYTHON) -O -m pytest tests/python -p no:cacheprovider \
	    -W "ignore:assertions not in test modules or plugins will be ignored" \
	    --junitxml=$(REPORTS)/python-optimized.xml -o junit_family=xunit2

# The Python tests against an AddressSanitizer + UBSan build of the module (build/asan-module),
# the runtime preloaded into the uninstrumented interpreter; any sanitizer report, also from a
# child process, fails the stage (tools/run-python-asan).
test-python-asan: $(SETUP)
	@printf '\n==> %s\n' "Python tests: AddressSanitizer + UBSan module in build/asan-module"
	@$(CMAKE_CONFIGURE) -B $(BUILD)/asan-module -DQUILT_BUILD_TESTS=OFF -DQUILT_SANITIZE=address \
	    $(SANITIZER_BUILD) $(WITH_MODULE)
	@cmake --build $(BUILD)/asan-module -j $(JOBS)
	@bash $(ROOT)/tools/run-python-asan $(BUILD)/asan-module $(REPORTS)/python-asan.xml

wheel: $(SETUP)
	@printf '\n==> %s\n' "release sdist and $(PLATFORM) wheel in build/release/dist"
	@PYTHON=$(VENV_PYTHON) bash $(ROOT)/tools/release-wheel $(BUILD)/release $(PLATFORM)

# The release wheel installed alone, with its extras and the test group, into new 3.12 and 3.13
# environments (tools/test-wheel says what runs on each): this machine's own platform's wheel.
test-wheel: override PLATFORM = linux-x86_64
test-wheel: wheel
	@printf '\n==> %s\n' "release wheel: Python tests in new 3.12 and 3.13 environments"
	@mkdir -p $(REPORTS)
	@wheels=($(BUILD)/release/dist/*-cp312-abi3-manylinux*_x86_64.whl); \
	bash $(ROOT)/tools/test-wheel "$${wheels[0]}" $(BUILD)/wheel-venvs $(REPORTS)/wheel.xml

# The other platforms' wheels, cross-built here and tested under emulation (tools/test-cross says
# what runs for each; the linux-aarch64 one under qemu-user).
test-cross: $(SETUP)
	@printf '\n==> %s\n' "other platforms' wheels: tests under emulation"
	@mkdir -p $(REPORTS)
	@PYTHON=$(VENV_PYTHON) bash $(ROOT)/tools/test-cross $(BUILD) $(REPORTS)/cross.xml $(CROSS_STEPS)

demo: install
	@printf '\n==> %s\n' "demo"
	@mkdir -p $(BUILD)/demo
	@cd $(BUILD)/demo && $(VENV_PYTHON) -m quilt demo --output $(BUILD)/demo/quilt-demo.png $(DEMO_ARGS)

docs: install
	@printf '\n==> %s\n' "docs site in build/docs/html"
	@wheels=($(BUILD)/dist/*.whl); \
	bash $(ROOT)/tools/build-docs $(VENV_PYTHON) "$${wheels[0]}"

bench: install
	@printf '\n==> %s\n' "benchmarks"
	@cd $(ROOT) && $(VENV_PYTHON) -m bench.run $(BENCH_ARGS)

bench-dask: install
	@printf '\n==> %s\n' "benchmarks: quilt.dask"
	@cd $(ROOT) && $(VENV_PYTHON) -m bench.dask_scaling $(BENCH_ARGS)

# The bench's own environment gets a wheel built from the last commit: .venv only runs the sweep.
bench-sliding: $(SETUP)
	@printf '\n==> %s\n' "benchmarks: quilt.sliding_window against MONAI"
	@cd $(ROOT) && $(VENV_PYTHON) -m bench.sliding $(BENCH_ARGS)

clean:
	rm -rf $(BUILD)
