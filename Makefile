# A thin wrapper over CMake; everything here also works with cmake and ctest.
SHELL := /bin/bash
# A filter in a recipe's pipe must not hide the status of what it filters.
.SHELLFLAGS := -o pipefail -c
# The builds below are make too: no "Entering directory" lines from them.
MAKEFLAGS += --no-print-directory
BUILD ?= build
PREFIX ?= /usr/local
WERROR ?= OFF
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_ARGS ?=

# The library's documented default, static, is passed each time: a cached
# -DBUILD_SHARED_LIBS=ON from an earlier CMAKE_ARGS would otherwise stay in the
# build folder. CMAKE_ARGS and the target's own arguments come after it and win.
configure = @cmake -S . -B $(1) -DQZ_WERROR=$(WERROR) -DBUILD_SHARED_LIBS=OFF $(CMAKE_ARGS) $(2) >/dev/null

.PHONY: all deb python python-module run test test-server test-console test-shared test32 test-arm64 test-s390x test-debian13 test-simde tsan sanitize memcheck lint bench bench32 fuzz install clean

all:
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release)
	cmake --build $(BUILD) -j $(JOBS)

run:
	@.ci/need --auto run
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release)
	cmake --build $(BUILD) -j $(JOBS) --target machineinfo
	./$(BUILD)/machineinfo

# qz-server's tests spend their time waiting on the servers they start and on
# their clients, not computing: they run first, SERVER_JOBS at a time, and then
# the rest of the suite JOBS at a time, whatever the first run found (the
# status fails if either did). A build without qz-server has none (its run says
# so).
SERVER_JOBS ?= $(shell echo $$((2 * $(JOBS))))
server_tests = cmake/ctest.sh $(1) --output-on-failure --no-tests=ignore -j $(SERVER_JOBS) -R '^Server\.' $(2) || failed=1;
other_tests = cmake/ctest.sh $(1) --output-on-failure --no-tests=error -j $(JOBS) -E '^Server\.' && [ -z "$${failed:-}" ]
# SERVER_SUITE=no leaves qz-server's tests out of make test, for a run of make
# test-server after it on the same build (as in CI), which has them all.
SERVER_SUITE ?= yes

# Every test but qz-server's on PostgreSQL, which make test-server runs.
test:
	@.ci/need --auto test
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=ON)
	cmake --build $(BUILD) -j $(JOBS)
	$(if $(filter no,$(SERVER_SUITE)),,$(call server_tests,$(BUILD),-E '^Server\.Postgres')) $(call other_tests,$(BUILD))

# qz-server's tests on SQLite (which make test runs too) and on a PostgreSQL
# they start themselves; here, as in CI, PostgreSQL's absence fails.
test-server:
	@.ci/need --auto test-server
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=ON)
	cmake --build $(BUILD) -j $(JOBS) --target qz_server qz_cli
	CI=true QZ_POSTGRES_TESTS=1 cmake/ctest.sh $(BUILD) --output-on-failure --no-tests=error -j $(SERVER_JOBS) -R '^Server\.'

# The web console in headless Chromium, on make test's build folder; here, as in
# CI, the browser's absence fails. Screenshots of its pages go to $(BUILD).
test-console:
	@.ci/need --auto test-console
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=ON)
	cmake --build $(BUILD) -j $(JOBS) --target qz_server qz_cli
	CI=true QZ_CONSOLE_TESTS=1 cmake/ctest.sh $(BUILD) --output-on-failure --no-tests=error -R '^Server\.Console'

# The suite against a shared libqz, in make test's own build folder: every
# object is position-independent in both, so only what links libqz is linked
# again, here and when make test or make memcheck next runs.
test-shared:
	@.ci/need test-shared
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=ON -DBUILD_SHARED_LIBS=ON)
	cmake --build $(BUILD) -j $(JOBS)
	$(call server_tests,$(BUILD)) $(call other_tests,$(BUILD))

# 32-bit programs run natively where the kernel allows it, else under qemu-i386
# (QZ_NATIVE32=no takes the emulated way on any machine).
test32:
	@.ci/need test32
	@if cmake/runs32.sh; then echo "test32: 32-bit programs run natively"; emulator=; \
	else echo "test32: this kernel does not run 32-bit programs: they run under qemu-i386"; \
	  emulator=$$(command -v qemu-i386); fi; \
	cmake -S . -B build32 -DQZ_WERROR=$(WERROR) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=ON \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/i386.cmake -DCMAKE_CROSSCOMPILING_EMULATOR="$$emulator" >/dev/null
	cmake --build build32 -j $(JOBS)
	cmake/ctest.sh build32 --output-on-failure --no-tests=error -j $(JOBS)

# The suite cross-built for arm64 and for big-endian s390x, run under qemu-user,
# against the target's OpenSSL and GoogleTest unpacked into build-ARCH/sysroot.
define cross_leg
	@.ci/need test-$(1)
	@cmake/sysroot.sh $(1) build-$(1)/sysroot
	$(call configure,build-$(1),-DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=ON -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/$(1).cmake)
	cmake --build build-$(1) -j $(JOBS)
	cmake/ctest.sh build-$(1) --output-on-failure --no-tests=error -j $(JOBS)
endef
test-arm64:
	$(call cross_leg,arm64)
test-s390x:
	$(call cross_leg,s390x)

# The README's two commands on a clean clone of HEAD inside a Debian 13 root
# (GCC 14, OpenSSL 3.5, CMake 3.31), made from this machine's apt mirror.
test-debian13:
	@.ci/need test-debian13
	cmake/debian13.sh

# The GFNI ARIA paths' own files (AVX-512, AVX2) compiled against SIMDe
# (portable code with those instructions' semantics): the ARIA suite and the
# ARIA fuzz replays on each, on any processor.
test-simde:
	@.ci/need test-simde
	$(call configure,build-simde,-DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=ON -DQZ_ARIA_SIMDE=ON)
	cmake --build build-simde -j $(JOBS) --target aria_simde_test aria_simde_replay
	cmake/ctest.sh build-simde --output-on-failure --no-tests=error -j $(JOBS) -R 'GfniSimde|GfniAvx2Simde'

# The suite under AddressSanitizer and UBSan; the fuzz targets are built in the
# same folder with the same settings, so make fuzz after it only links them.
ASAN_CONFIG = -DCMAKE_BUILD_TYPE=Debug -DQZ_BUILD_TESTS=ON -DQZ_BUILD_FUZZ=ON -DQZ_SANITIZE=ON -DCMAKE_CXX_COMPILER=clang++
sanitize:
	@.ci/need sanitize
	$(call configure,build-asan,$(ASAN_CONFIG))
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  cmake/ctest.sh build-asan --output-on-failure --no-tests=error -j $(JOBS)

# The suite under ThreadSanitizer: any report fails the test it comes from.
tsan:
	@.ci/need tsan
	$(call configure,build-tsan,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_BUILD_TESTS=ON -DQZ_TSAN=ON -DCMAKE_CXX_COMPILER=clang++)
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:exitcode=66 \
	  cmake/ctest.sh build-tsan --output-on-failure --no-tests=error -j $(JOBS)

# The suite under valgrind memcheck: any error, or any byte definitely or
# indirectly lost, fails. It runs on the build `make test` makes (the same
# configuration, so nothing is rebuilt after it), one program per core at a
# time. Left out: the two 4 GiB MD5 tests, which would take many minutes under
# valgrind, and the two scans that read raw memory on purpose: the ARIA stack
# scan (below its own frame) and the scan of the blocks OpenSSL frees (bytes it
# never wrote among them); and the comparison with systemd-detect-virt, since
# valgrind answers CPUID itself and hides the hypervisor. The network-namespace tests run;
# the user-namespace ones skip where valgrind lacks openat2, saying so.
MEMCHECK_EXCLUDE = Environment.AgreesWithSystemdDetectVirt:MD5.BufferOf4GiBAndMoreIsDigestedWhole:MD5.UpdateNear4GiBWithBytesPendingReadsOnlyItsInput:AriaSecrets.NoKeyMaterialLeftOnTheStack:RsaFreedMemory.KeyGenerationLeavesNoPrivateDerBehind
VALGRIND = valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect
memcheck:
	@.ci/need memcheck
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=ON)
	cmake --build $(BUILD) -j $(JOBS)
	@VALGRIND="$(VALGRIND)" MEMCHECK_EXCLUDE="$(MEMCHECK_EXCLUDE)" cmake/memcheck.sh $(BUILD) $(JOBS)

BENCH_FLAGS = --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
bench:
	@.ci/need bench
	$(call configure,build-bench,-DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=OFF -DQZ_BUILD_BENCH=ON)
	cmake --build build-bench -j $(JOBS)
	@cmake/libgcrypt.sh
	@for b in build-bench/bench/*_bench; do echo "== $$b"; \
	  cmake/libgcrypt.sh --run $$b $(BENCH_FLAGS) || exit 1; done
	@echo "== bench/cli_bench.py (whole processes)"; /usr/bin/python3 bench/cli_bench.py build-bench/qz
	@echo "== bench/server_bench.py (qz-server on loopback beside the bare signing rate)"; \
	  /usr/bin/python3 bench/server_bench.py build-bench/qz-server build-bench/bench/sign_rate
	@echo "== bench/admin_bench.py (qz-server's administration beside its activations)"; \
	  /usr/bin/python3 bench/admin_bench.py build-bench/qz-server
	@echo "== bench/backup_bench.py (qz-server backup beside its activations)"; \
	  /usr/bin/python3 bench/backup_bench.py build-bench/qz-server
	@echo "== bench/console_bench.py (the console's licences page beside its request alone)"; \
	  /usr/bin/python3 bench/console_bench.py build-bench/qz-server
	@echo "== bench/lease_bench.py (5,000 floating clients' heartbeats at their offered rate)"; \
	  /usr/bin/python3 bench/lease_bench.py build-bench/qz-server
	@echo "== bench/webhook_bench.py (activations with webhook endpoints beside those without)"; \
	  /usr/bin/python3 bench/webhook_bench.py build-bench/qz-server
	@$(MAKE) python-module
	@echo "== python/bench.py"; $(VENV)/bin/python -P python/bench.py

# The benchmarks built for 32-bit x86 (needs libbenchmark-dev:i386).
bench32:
	@.ci/need bench32
	$(call configure,build-bench32,-DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_TESTS=OFF -DQZ_BUILD_BENCH=ON -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/i386.cmake)
	cmake --build build-bench32 -j $(JOBS)
	@for b in build-bench32/bench/*_bench; do echo "== $$b"; $$b $(BENCH_FLAGS) || exit 1; done

# Each target runs FUZZ_SECONDS on its committed seeds, one per core at a time;
# new inputs go to build-asan/corpus, and any input that breaks a target is
# saved under fuzz/regressions/, which make test replays.
FUZZ_TARGETS = codec rsa aria md5 licence
fuzz:
	@.ci/need fuzz
	$(call configure,build-asan,$(ASAN_CONFIG))
	cmake --build build-asan -j $(JOBS) --target $(addsuffix _fuzz,$(FUZZ_TARGETS))
	@cmake/fuzz.sh build-asan $(FUZZ_SECONDS) $(JOBS) $(FUZZ_TARGETS)

# clang-tidy (.clang-tidy) and cppcheck over the library, the commands and the server, with
# no finding allowed, the manual pages through mandoc's lint and groff's warnings
# (groff is what man runs), and the whole tree
# in the pinned .clang-format style.
LINT_DIRS = identity digest aria rsa licence tool common cli server
lint:
	@.ci/need lint
	$(call configure,build-lint,-DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DQZ_BUILD_TESTS=OFF)
	@git ls-files -z $(addsuffix /*.cpp,$(LINT_DIRS)) \
	  | xargs -0 -n 4 -P $(JOBS) clang-tidy -p build-lint --quiet 2>&1 \
	  | { grep -v -E '^[0-9]+ warnings? generated\.$$' || true; }
	@cppcheck --enable=warning,style,performance,portability --std=c++17 --language=c++ \
	  --error-exitcode=1 --inline-suppr --quiet -I include -I . $(LINT_DIRS)
	@mandoc -T lint -W warning man/*.1
	@for page in man/*.1; do out=$$(groff -man -Tutf8 -ww -z "$$page" 2>&1) && [ -z "$$out" ] || \
	  { echo "$$page: groff: $$out"; exit 1; }; done
	@clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h')
	@echo "lint: no findings"

# The Python module, built by pip for Debian's own Python in a virtual
# environment that also sees the system's packages (pybind11, pytest,
# cryptography), then its tests.
VENV = build-python/venv
python-module:
	@.ci/need python
	@rm -rf build-python && /usr/bin/python3 -m venv --system-site-packages $(VENV)
	@echo "python: compiling and installing the qz module into $(VENV) (pip, quiet: a few minutes)"
	@$(VENV)/bin/pip install -q --no-build-isolation ./python
python: python-module
	$(VENV)/bin/python -m pytest -q -p no:cacheprovider python/tests

# Debian packages of a shared build for /usr, in build-deb/, with Debian's
# hardening flags (dpkg-buildflags) and Debian's own Python.
deb: export DEB_BUILD_MAINT_OPTIONS = hardening=+all
deb:
	@.ci/need deb
	@rm -rf build-deb
	@CXXFLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  LDFLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	  cmake -S . -B build-deb -DQZ_WERROR=$(WERROR) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Release \
	  -DBUILD_SHARED_LIBS=ON -DQZ_DEB=ON -DQZ_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
	  -DPython_EXECUTABLE=/usr/bin/python3 >/dev/null
	cmake --build build-deb -j $(JOBS)
	@cd build-deb && cpack -G DEB > cpack.log 2>&1 || { cat cpack.log; exit 1; }
	@packaging/finish-deb.sh build-deb/*.deb
	@ls build-deb/*.deb

install:
	@.ci/need install
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release)
	cmake --build $(BUILD) -j $(JOBS)
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf build build-deb build-python python/build build32 build-arm64 build-s390x build-tsan build-asan build-bench build-lint build-shared build-bench32 build-debian13 build-simde
