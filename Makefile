# The front door: make demo, make test, make bench, make install.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo bench install clean

all: build

deps:
	@sh scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	@sh scripts/demo $(BUILD)/helm-tessermoor

bench:
	@sh scripts/install-deps libbenchmark-dev hyperfine time
	@cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTESSERMOOR_TESTS=OFF -DTESSERMOOR_BENCH=ON >/dev/null
	@cmake --build build-release -j $(JOBS)
	@sh bench/run build-release

install: build
	@cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) build-release build-asan build-tsan
