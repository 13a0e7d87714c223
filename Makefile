# The front door: make demo, make test, make bench, make install, make dist.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
WINDOWS_BUILD ?= build-windows
WINDOWS_CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo bench install clean windows windows-configure test-windows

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

# Runs the packaged plugin and binaries the ways Helm 4 and Helm 3 run them, the shipped Linux
# binaries against a real Secret Service, and lintian on the .deb.
test-dist: build
	@sh scripts/install-deps python3 python3-yaml file binutils dpkg lintian man-db groff-base
	@/usr/bin/python3 tests/dist/test_dist.py --dist dist --reference $(BUILD)/helm-tessermoor

clean-dist:
	rm -rf build-dist build-dist-arm64 build-dist-wine dist

clean:
	rm -rf $(BUILD) build-release build-asan build-tsan $(WINDOWS_BUILD)
