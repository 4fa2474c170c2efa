# make run ARGS='help'   installs what is missing, builds vyn-cli and runs it
# make test              installs what is missing, builds with sanitizers and runs every test
# make bench             builds the benchmark program (Release) and runs it
#
# The program is ./build/vyn-cli. make reports any failure of it as its own
# exit code 2; run ./build/vyn-cli directly to see the program's exit code
# (1, 2 or 4).
#
# The package check runs once (again when scripts/deps.sh changes) and CMake
# configures a build folder once; after that `cmake --build` re-configures by
# itself when a CMakeLists.txt changes. Delete the folder to configure anew.
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c
JOBS ?= $(shell nproc)
BUILD ?= build
TEST_BUILD ?= build-test
DEPS_STAMP := $(BUILD)/.deps-installed

# Leaves out the build tool's lines that say nothing was done.
QUIET := sed -u -e '/Built target /d' -e '/ing directory /d' -e '/^Consolidate compiler generated/d'

.PHONY: deps build run test bench clean
deps: $(DEPS_STAMP)

$(DEPS_STAMP): scripts/deps.sh
	@bash scripts/deps.sh
	@mkdir -p $(@D) && touch $@

$(BUILD)/CMakeCache.txt: | $(DEPS_STAMP)
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2

build: $(BUILD)/CMakeCache.txt
	@cmake --build $(BUILD) -j $(JOBS) --target vyn-cli 2>&1 | $(QUIET) >&2

run: build
	@./$(BUILD)/vyn-cli $(ARGS)

# The test build keeps line tables (-g1) for the sanitizers' reports, not full
# debug information: a fifth less compile time and a third less memory.
test: $(DEPS_STAMP)
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DVYN_SANITIZE=ON -DVYN_BENCH=OFF -DVYN_DEV_API_HOST=localhost
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest -j $(JOBS) --output-on-failure

bench: $(DEPS_STAMP)
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DVYN_DEV_API_HOST=localhost
	cmake --build build-bench -j $(JOBS) --target vyn_bench
	./build-bench/bench/vyn_bench

clean:
	rm -rf $(BUILD) $(TEST_BUILD) build-bench
