# Quirelle: `make run` starts the wizard, `make test` runs every test. Both install what is missing.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: all build deps run test test-normal test-asan test-tsan bench fuzz package clean

all: build

deps:
	@tools/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRELLE_WERROR=ON

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The wizard; without a display, the demo documents from samples/ (see tools/run.sh).
run: deps build
	tools/run.sh $(BUILD)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQUIRELLE_SANITIZE=ON -DQUIRELLE_BUILD_BENCH=OFF

# Every test, twice: a normal build and an AddressSanitizer + UndefinedBehaviorSanitizer build;
# and the tests that make pages on worker threads a third time, under ThreadSanitizer.
test: deps
	$(MAKE) test-normal
	$(MAKE) test-asan
	$(MAKE) test-tsan

test-normal: build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

test-asan: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The ThreadSanitizer build holds only what the threaded tests need: the page road's test, the
# command line's pipeline (its tests run quirelle-convert) and acquisition.
TSAN_TARGETS := quirelle-convert io_page_tests cli_tests cli_batch_tests cli_input_tests cli_passthrough_tests cli_page_state_tests cli_scan_tests \
  camera_cli_tests acquire_tests camera_tests
$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRELLE_TSAN=ON -DQUIRELLE_BUILD_GUI=OFF \
	  -DQUIRELLE_BUILD_BENCH=OFF

test-tsan: $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -L 'cli|io|acquire'

bench: build
	tools/run-benchmarks.sh $(BUILD)

# The Debian package, in $(BUILD)/package: install it with apt-get install ./quirelle_*.deb.
package: deps build
	cd $(BUILD) && cpack -G DEB

# A libFuzzer run of one target: make fuzz FUZZ=jpeg SECONDS=600
FUZZ    ?= jpeg
SECONDS ?= 600
fuzz: deps
	tools/run-fuzz.sh $(FUZZ) $(SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-fuzz
