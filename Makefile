# make run   install what is missing, build (Release) and run the broker
# make test  install what is missing, build with AddressSanitizer + UBSan, run every test
# make bench build (Release) the micro-benchmarks, vantrel and the load generator, then
#            run the same load against vantrel and mosquitto and print both side by side

JOBS ?= $(shell nproc)
# WERROR=ON makes every compiler warning an error (CI builds that way).
WERROR ?= OFF
RELEASE_DIR := build/release
TEST_DIR := build/test
ARGS ?=

.PHONY: deps run release test test-build bench clean

deps:
	@bash scripts/install-deps.sh

release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target vantrel

run: release
	$(RELEASE_DIR)/src/vantrel $(ARGS)

# Unoptimised with line tables only: sanitizer reports still name files and
# lines, and a file compiles in about half the time it takes at -O1 -g.
test-build: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DVANTREL_WERROR=$(WERROR)
	cmake --build $(TEST_DIR) -j $(JOBS)

test: test-build
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS) --timeout 300

# BENCH_ARGS go to bench/run_bench.py, e.g. BENCH_ARGS="--scenarios pairs-q1 --seconds 10".
BENCH_ARGS ?=
bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DVANTREL_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	/usr/bin/python3 bench/run_bench.py --loadgen build/bench/bench/vantrel_loadgen \
	  --vantrel build/bench/src/vantrel --out build/bench/comparison.txt $(BENCH_ARGS)
	# The real clients against the Release program, where resident memory means
	# something: a dropped burst of 2 000 connections must give its memory back,
	# and so must six rounds of 100 000 subscriptions made and dropped.
	/usr/bin/python3 interop/run_interop.py --broker vantrel --vantrel build/bench/src/vantrel

clean:
	rm -rf build
