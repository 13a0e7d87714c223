# The front door: make demo, make test, make check, make bench, make fuzz, make install, make plugin,
# make dist.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
WINDOWS_BUILD ?= build-windows
WINDOWS_CMAKE_FLAGS ?=
BENCH_BUILD ?= build-bench
BENCH_CMAKE_FLAGS ?=

.PHONY: all deps configure build program plugin test check demo bench bench-build fuzz install clean windows \
        windows-configure test-windows dist test-dist clean-dist test-helm test-plugin test-readme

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

# The Helm 4 plugin archive of this build, for this machine alone and unsigned:
# $(BUILD)/helm-tessermoor-<version>-helm-plugin.tar.gz (scripts/plugin). No cross build.
plugin: program
	@sh scripts/plugin $(BUILD)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# What CI runs first: the layer check (scripts/check-layers), the one place of the version
# (scripts/check-version), then the tests.
check:
	@sh scripts/check-layers
	@sh scripts/check-version
	@$(MAKE) --no-print-directory test

demo: program
	@sh scripts/demo $(BUILD)/helm-tessermoor

# The benchmark programs and a Release build of the program, in $(BENCH_BUILD); CI builds them
# (bench-build) without running them.
bench-build:
	@sh scripts/install-deps libbenchmark-dev hyperfine time
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTESSERMOOR_TESTS=OFF -DTESSERMOOR_BENCH=ON \
	    $(BENCH_CMAKE_FLAGS) >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)

bench: bench-build
	@sh bench/run $(BENCH_BUILD)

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

# Release archives, the Helm plugin and the .deb into dist/; needs the Windows .exe. With
# SIGN_KEY (a GnuPG key name), the plugin archive is signed: its .prov beside it. SIGN_KEYRING
# is a file holding the secret key (gpg --export-secret-keys; unset: GnuPG's own home),
# SIGN_PASSPHRASE_FILE a file holding its passphrase (scripts/sign-plugin).
SIGN_KEY ?=
SIGN_KEYRING ?=
SIGN_PASSPHRASE_FILE ?=
dist:
	@$(MAKE) --no-print-directory windows || { \
	  echo "make dist: 'make windows' failed: the Windows .exe is needed for the zip and the plugin" >&2; exit 1; }
	@TESSERMOOR_SIGN_KEY='$(SIGN_KEY)' TESSERMOOR_SIGN_KEYRING='$(SIGN_KEYRING)' \
	  TESSERMOOR_SIGN_PASSPHRASE_FILE='$(SIGN_PASSPHRASE_FILE)' sh scripts/dist build-dist

# Checks the release files and runs them the ways Helm 4 and Helm 3 run them, the shipped Linux
# binaries against a real Secret Service, lintian on the .deb, then the release files under the
# real Helm 3 and Helm 4 (test-helm).
test-dist: dist program
	@sh scripts/install-deps python3 python3-yaml file binutils dpkg lintian man-db groff-base
	@/usr/bin/python3 tests/dist/test_dist.py --dist dist --reference $(BUILD)/helm-tessermoor
	@$(MAKE) --no-print-directory test-helm

# The release files in dist/ under real Helm 3.17.1 and Helm 4.1.4 (scripts/helm-binaries).
HELM_BUILD ?= build-helm
test-helm:
	@sh scripts/install-deps python3 python3-yaml age dpkg
	@/usr/bin/python3 tests/helm/test_helm.py --dist dist --helm-dir $(HELM_BUILD)

# The plugin archive of make plugin under real Helm 4 (install, render, uninstall, install
# again), a signed archive under Helm 4 with a throwaway key, and the README's quick start run
# as written under real Helm 3 and Helm 4, each in a temporary home.
test-plugin: plugin
	@sh scripts/install-deps python3 python3-yaml age gnupg
	@/usr/bin/python3 tests/dist/test_plugin.py --build $(BUILD) --helm-dir $(HELM_BUILD)

test-readme: plugin
	@sh scripts/install-deps python3 python3-yaml age openssl
	@/usr/bin/python3 tests/dist/test_readme.py --build $(BUILD) --helm-dir $(HELM_BUILD)

clean-dist:
	rm -rf build-dist build-dist-arm64 build-dist-wine dist

# Every build folder that the targets here and .ci/run make, and the release files (dist/).
clean: clean-dist
	rm -rf $(BUILD) $(BENCH_BUILD) build-asan build-tsan build-fuzz $(WINDOWS_BUILD) $(HELM_BUILD)
