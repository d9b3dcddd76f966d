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

.PHONY: demo bench test test-core test-python install system venv clean

demo: install
	$(VPY) examples/digits_demo.py

bench: install
	cd benchmarks && ../$(VPY) run.py --write ../docs/performance.md

test: install test-core test-python

system:
	./scripts/setup-system.sh

$(VPY):
	$(PYTHON) -m venv $(VENV)

venv: $(VPY) requirements-dev.txt
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -r requirements-dev.txt

# One CMake build serves the wheel and the GoogleTest suite.
install: system venv
	$(VPY) -m pip install -q --no-build-isolation \
	  -C build-dir=$(BUILD_DIR) -C cmake.define.QUORVIX_BUILD_TESTS=ON .

test-core:
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-python:
	cd tests/python && ../../$(VPY) -m pytest -q -p no:cacheprovider .

clean:
	rm -rf build $(VENV)
