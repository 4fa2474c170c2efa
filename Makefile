# make run ARGS='help'   installs what is missing, builds vyn-cli and runs it
# make test              installs what is missing, builds with sanitizers and runs every test
JOBS ?= $(shell nproc)
BUILD ?= build
TEST_BUILD ?= build-test

.PHONY: deps build run test bench clean
deps:
	@bash scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
	@cmake --build $(BUILD) -j $(JOBS) --target vyn-cli >&2

run: build
	@./$(BUILD)/vyn-cli $(ARGS)

test: deps
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DVYN_SANITIZE=ON -DVYN_DEV_API_HOST=localhost
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest -j $(JOBS) --output-on-failure

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DVYN_DEV_API_HOST=localhost
	cmake --build build-bench -j $(JOBS) --target vyn_bench
	./build-bench/bench/vyn_bench

clean:
	rm -rf $(BUILD) $(TEST_BUILD) build-bench
