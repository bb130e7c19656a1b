# Set-up and everyday commands of vorbanex (run as root on a fresh Debian
# machine: the first target installs what is missing).
#   make run   install, build (Release) and run the single-well example
#   make test  install, build and pass the tests

JOBS ?= $(shell nproc)
BUILD ?= build
# The builds of CI treat every warning as an error; a user's build does not.
CI_FLAGS = -DVORBANEX_WERROR=ON
PACKAGES = g++ cmake make liblapack-dev libblas-dev libgsl-dev libgtest-dev gfortran grace

.PHONY: deps build run test test-sanitize test-tsan test-materials test-variants references bench clean

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

run: build
	mkdir -p out
	cd out && ../$(BUILD)/vorbanex < ../examples/ge-single-well.nml
	@echo "Output files in out/:"; ls -l out

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVORBANEX_SANITIZE=ON $(CI_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS)

# Every test once more under ThreadSanitizer: the concurrent stages run on
# several threads and the first data race fails the test that meets it.
test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORBANEX_TSAN=ON $(CI_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1" ctest --output-on-failure -j $(JOBS)

# The two alternative material builds: every test in each (the common tests
# check the build's constants).
test-materials: deps
	for set in ll270 d0alt; do \
	  cmake -S . -B build-$$set -DCMAKE_BUILD_TYPE=Release -DVORBANEX_MATERIAL_SET=$$set $(CI_FLAGS) && \
	  cmake --build build-$$set -j $(JOBS) && \
	  (cd build-$$set && ctest --output-on-failure -j $(JOBS)) || exit 1; done

# The two variants of the three-level dynamics: its tests in each.
test-variants: deps
	for opt in PUMP12 TOTALRATES; do \
	  cmake -S . -B build-$$opt -DCMAKE_BUILD_TYPE=Release -DVORBANEX_$$opt=ON $(CI_FLAGS) && \
	  cmake --build build-$$opt -j $(JOBS) --target test_kinetrio && \
	  ./build-$$opt/test_kinetrio || exit 1; done

# After an intended change of results: runs the cases of tests/reference
# again and replaces their files there, so the change shows in the diff.
references: build
	tests/reference/regenerate $(BUILD)/vorbanex

bench: build
	./$(BUILD)/bench/bench_selfconsistence
	./$(BUILD)/bench/bench_threads
	./$(BUILD)/bench/bench_quadrature

clean:
	rm -rf $(BUILD) build-asan build-tsan build-ll270 build-d0alt build-PUMP12 build-TOTALRATES out
