# make test           install what is missing, build, run every test
# make test-sanitize  the same under AddressSanitizer + UndefinedBehaviorSanitizer
# make test-tsan      the test programs that start threads (label "threads") under ThreadSanitizer
# make bench          build and run the benchmarks
# make run            build and start the service (ARGS="--simple" and the like are passed on)

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ARGS ?=

.PHONY: deps configure build test test-sanitize test-tsan bench run clean

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize:
	$(MAKE) test BUILD=build-sanitize CMAKE_FLAGS="-DCORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

test-tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DCORVANE_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo"

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b" || true; done

run: configure
	cmake --build $(BUILD) -j $(JOBS) --target corvane-core
	exec $(BUILD)/corvane-core $(ARGS)

clean:
	rm -rf build build-sanitize build-tsan
