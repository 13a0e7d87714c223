# The front door: make demo, make test, make bench, make fuzz, make install, make dist.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
WINDOWS_BUILD ?= build-windows
WINDOWS_CMAKE_FLAGS ?=

.PHONY: all deps configure build program test demo bench fuzz install clean windows windows-configure test-windows

all: build

deps:
	@sh scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The program alone, without the test suite: what the demo and the release checks run.
program: configure
	@cmake --build $(BUILD) -j $(JOBS) --target helm-tessermoor

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: program
	@sh scripts/demo $(BUILD)/helm-tessermoor

bench:
	@sh scripts/install-deps libbenchmark-dev hyperfine time
	@cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTESSERMOOR_TESTS=OFF -DTESSERMOOR_BENCH=ON >/dev/null
	@cmake --build build-release -j $(JOBS)
	@sh bench/run build-release

# The fuzz targets, each for FUZZ_SECONDS, the way CI runs them (scripts/fuzz); the corpora
# grow in build-fuzz/corpus from one run to the next.
FUZZ_SECONDS ?= 60
fuzz:
	@FUZZ_SECONDS=$(FUZZ_SECONDS) sh scripts/fuzz build-fuzz

# The Windows console program, cross-built with mingw-w64; its tests run under wine.
windows-configure:
	@sh scripts/windows-deps $(WINDOWS_BUILD)
	@cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake $(WINDOWS_CMAKE_FLAGS) >/dev/null

windows: windows-configure
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target helm-tessermoor

test-windows: windows-configure
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	@sh scripts/windows-test $(WINDOWS_BUILD)

install: build
	@cmake --install $(BUILD)

# Release archives, the Helm plugin and the .deb into dist/; needs the Windows .exe.
.PHONY: dist test-dist clean-dist
dist:
	@$(MAKE) --no-print-directory windows || { \
	  echo "make dist: 'make windows' failed: the Windows .exe is needed for the zip and the plugin" >&2; exit 1; }
	@sh scripts/dist build-dist

# Checks the release files and runs them the ways Helm 4 and Helm 3 run them, the shipped Linux
# binaries against a real Secret Service, lintian on the .deb, then the release files under the
# real Helm 3 and Helm 4 (test-helm).
.PHONY: test-helm
test-dist: program
	@sh scripts/install-deps python3 python3-yaml file binutils dpkg lintian man-db groff-base
	@/usr/bin/python3 tests/dist/test_dist.py --dist dist --reference $(BUILD)/helm-tessermoor
	@$(MAKE) --no-print-directory test-helm

# The release files in dist/ under real Helm 3.17.1 and Helm 4.1.4 (scripts/helm-binaries).
HELM_BUILD ?= build-helm
test-helm:
	@sh scripts/install-deps python3 python3-yaml age dpkg
	@/usr/bin/python3 tests/helm/test_helm.py --dist dist --helm-dir $(HELM_BUILD)

clean-dist:
	rm -rf build-dist build-dist-arm64 build-dist-wine dist

clean:
	rm -rf $(BUILD) build-release build-asan build-tsan $(WINDOWS_BUILD)
