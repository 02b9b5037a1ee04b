# Thin front door over CMake + Ninja.
#   make run    install what is missing, build, start orvane_server on loopback
#   make test   install what is missing, build, run every test (ctest)
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build run test bench bench-compare clean

deps:
	@./scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@mkdir -p data
	@echo "orvane_server: native protocol on 127.0.0.1:8765, data in ./data (Ctrl-C stops it)"
	@ORVANE_ALLOW_INSECURE=1 ./$(BUILD_DIR)/src/main/orvane_server --tcp-addr 127.0.0.1:8765 --persist-dir ./data

test: build
	@cd $(BUILD_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 600

bench: deps
	@cmake -S . -B $(BUILD_DIR)-bench -G Ninja -DOV_BUILD_BENCH=ON -DOV_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_DIR)-bench -j $(JOBS)

# The native road beside redis-server in one run (installs redis-server and
# redis-tools from Debian when missing).
bench-compare: bench
	@./scripts/bench-compare

clean:
	@rm -rf $(BUILD_DIR) $(BUILD_DIR)-bench
