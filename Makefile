# Entry points of the README. `make demo` and `make test` each do all set-up on a fresh machine.
PYTHON      ?= python3
VENV        := .venv
VPY         := $(VENV)/bin/python
BUILD_DIR   := build/dev
JOBS        ?= $(shell nproc)

export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
export CCACHE_DIR ?= $(HOME)/.cache/ccache
# Paths relative to the checkout, so clones and work trees at other paths share cache hits.
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: demo bench test test-core test-python install install-tests system venv venv-test clean test-asan fuzz fuzz-setup

demo: install
	$(VPY) examples/digits_demo.py

# Side-by-side rows at 1, 2 and all cores, then the single-thread products (about 20 minutes).
bench: venv-test install-tests
	$(VENV)/bin/cmake --build $(BUILD_DIR) --target quorvix_gemm_bench
	cd benchmarks && ../$(VPY) run.py --write ../docs/performance.md

test: venv-test install-tests test-core test-python

system:
	./scripts/setup-system.sh

$(VPY):
	$(PYTHON) -m venv $(VENV)

# The demo's packages only; the test oracles and frameworks (several hundred MB) come with `make test`.
venv: $(VPY) requirements.txt
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -r requirements.txt

venv-test: venv requirements-dev.txt
	$(VPY) -m pip install -q -r requirements-dev.txt

# One CMake build tree serves the wheel and the GoogleTest suite. `install` builds the library, the
# modules and the front ends only, keeping whatever the tree was configured with before (the test
# programs stay off on a fresh clone); `install-tests` adds the test and benchmark programs to the
# same tree, so `make test` after `make demo` compiles only those.
install: system venv
	$(VPY) -m pip install -q --no-build-isolation -C build-dir=$(BUILD_DIR) .

install-tests: system venv
	$(VPY) -m pip install -q --no-build-isolation \
	  -C build-dir=$(BUILD_DIR) -C cmake.define.QUORVIX_BUILD_TESTS=ON .

test-core:
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-python:
	cd tests/python && ../../$(VPY) -m pytest -q -p no:cacheprovider .

# AddressSanitizer + UndefinedBehaviorSanitizer: the whole project built into build/asan (the
# package goes to build/asan/site, ahead of the installed one on PYTHONPATH), then both suites.
# The interpreter is not instrumented, so pytest runs with the sanitizer runtime and libstdc++
# preloaded, and without leak checking (the interpreter keeps its objects at exit).
# The paddle front-end tests, whose oracle is paddle itself, run in a second pytest process. With
# the runtime preloaded, paddle's dlopen of its math library no longer searches paddle's own
# directory, so FLAGS_mklml_dir names it; and paddle's library frees an array with the scalar
# delete when it exits (pir::IrContext::~IrContext), which this runtime's suppression files cannot
# name, so that process alone runs with alloc_dealloc_mismatch=0. Every other check stays on there.
ASAN_DIR    := build/asan
ASAN_FLAGS  := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
ASAN_COMMON := abort_on_error=1:detect_stack_use_after_return=0:strict_init_order=1
ASAN_PYTEST := LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
  PYTHONPATH=../../$(ASAN_DIR)/site ../../$(VPY) -m pytest -q -p no:cacheprovider
PADDLE_LIBS  = $$(../../$(VPY) -c 'import importlib.util, os; spec = importlib.util.find_spec("paddle"); \
  print(os.path.join(os.path.dirname(spec.origin), "libs") if spec else "")')
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1

test-asan: system venv-test
	$(VPY) -m pip install -q --no-build-isolation --no-deps --upgrade --target $(ASAN_DIR)/site \
	  -C build-dir=$(ASAN_DIR)/build -C cmake.build-type=RelWithDebInfo -C cmake.define.QUORVIX_BUILD_TESTS=ON \
	  -C "cmake.define.CMAKE_CXX_FLAGS=$(ASAN_FLAGS)" \
	  -C "cmake.define.CMAKE_EXE_LINKER_FLAGS=$(ASAN_FLAGS)" \
	  -C "cmake.define.CMAKE_SHARED_LINKER_FLAGS=$(ASAN_FLAGS)" \
	  -C "cmake.define.CMAKE_MODULE_LINKER_FLAGS=$(ASAN_FLAGS)" .
	cd $(ASAN_DIR)/build && ASAN_OPTIONS=$(ASAN_COMMON):detect_leaks=1 ctest --output-on-failure -j $(JOBS)
	cd tests/python && ASAN_OPTIONS=$(ASAN_COMMON):detect_leaks=0 \
	  $(ASAN_PYTEST) --ignore=test_paddle_frontend.py .
	cd tests/python && ASAN_OPTIONS=$(ASAN_COMMON):detect_leaks=0:alloc_dealloc_mismatch=0 \
	  FLAGS_mklml_dir=$(PADDLE_LIBS) $(ASAN_PYTEST) test_paddle_frontend.py

# libFuzzer programs built with clang into build/fuzz; each runs FUZZ_SECONDS on a copy of its seed
# corpus (tests/fuzz/corpus/<target>), so new finds are kept apart until added by hand.
FUZZ_DIR     := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := ir_reader import_blob onnx_reader paddle_reader
FUZZ_FLAGS   := -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g

fuzz-setup:
	./scripts/setup-fuzz.sh

fuzz: system venv fuzz-setup
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=$$(command -v clang++-16 || command -v clang++) \
	  -DQUORVIX_BUILD_PYTHON=OFF -DQUORVIX_BUILD_FUZZERS=ON -DPython_EXECUTABLE=$(CURDIR)/$(VPY) \
	  "-DCMAKE_CXX_FLAGS=$(FUZZ_FLAGS)" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
	  "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined"
	cmake --build $(FUZZ_DIR) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t $(FUZZ_DIR)/finds/$$t && \
	  ASAN_OPTIONS=$(ASAN_COMMON):detect_leaks=1 $(FUZZ_DIR)/tests/fuzz/fuzz_$$t \
	    -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=4096 -timeout=30 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_DIR)/finds/$$t/ $(FUZZ_DIR)/corpus/$$t tests/fuzz/corpus/$$t || exit 1; \
	done

clean:
	rm -rf build $(VENV)
