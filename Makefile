# Thin wrapper around CMake: each target installs what is missing, configures and builds.
#   make demo   the tree method (cascadelearn, then predict) on the built-in synthetic demo scene
#   make test   build and run the whole test suite
#   make bench  build and run the benchmarks on the real scenes in ../shared/data
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: build build-all demo test bench clean

build:
	bash scripts/setup.sh
	cmake -S . -B $(BUILD) -G Ninja -DVARNAK_BUILD_TESTS=OFF -DVARNAK_BUILD_BENCH=OFF
	cmake --build $(BUILD) -j $(JOBS)

build-all:
	bash scripts/setup.sh --test
	cmake -S . -B $(BUILD) -G Ninja -DVARNAK_BUILD_TESTS=ON -DVARNAK_BUILD_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	bash scripts/demo.sh $(BUILD)

test: build-all
	cd $(BUILD) && ctest --output-on-failure -j 8

bench: build-all
	bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
