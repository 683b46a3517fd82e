# Convenience front end over CMake + Ninja.
#   make test     install dependencies, build, run every test, then build the
#                 sanitizer configuration and run the unit suites under it,
#                 then the ThreadSanitizer configuration and its suites
#   make build    build the release configuration only
#   make check    run the tests of an existing release build
#   make demo     build, then run the application on a local stack to a verified archive (scripts/demo)
#   make package  build, then make the Debian package build/release/kelvane_<version>_<arch>.deb
JOBS ?= $(shell nproc)
BUILD ?= build/release
ASAN_BUILD ?= build/asan
TSAN_BUILD ?= build/tsan
CTEST_FLAGS ?= --output-on-failure --timeout 600

.PHONY: deps build asan tsan check check-asan check-tsan test bench clean demo package

deps:
	bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVANE_SANITIZE=ON -DKELVANE_BUILD_BENCH=OFF -DKELVANE_PEER_TESTS=OFF

asan: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# ThreadSanitizer: only the suites labelled tsan (the async toolkit, the
# coordinator and the engine on a real thread pool, the SMB session against a
# real smbd) and what they link.
$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVANE_TSAN=ON -DKELVANE_BUILD_BENCH=OFF -DKELVANE_PEER_TESTS=ON

tsan: $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target kelvane_tsan_suites

check: build
	rm -f $(BUILD)/tests/system/fault-suite.txt
	cd $(BUILD) && ctest $(CTEST_FLAGS) -j $(JOBS)
	@if [ -f $(BUILD)/tests/system/fault-suite.txt ]; then echo "Fault suite:"; cat $(BUILD)/tests/system/fault-suite.txt; fi

check-asan: asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest $(CTEST_FLAGS) -j $(JOBS) -L unit

check-tsan: tsan
	cd $(TSAN_BUILD) && ctest $(CTEST_FLAGS) -j $(JOBS) -L tsan

test: deps
	$(MAKE) check
	$(MAKE) check-asan
	$(MAKE) check-tsan

demo: deps
	$(MAKE) build
	bash scripts/demo $(BUILD)

# The Debian package, made from the release build's installation.
package: build
	cd $(BUILD) && cpack -G DEB
	@ls $(BUILD)/kelvane_*.deb

clean:
	rm -rf build
