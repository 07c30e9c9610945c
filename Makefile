# The two commands: `make serve` and `make test`. Both install what is
# missing (scripts/bootstrap) and build first.
BUILD ?= build
# The project served: the directory make was called from (also under make -C).
PROJECT ?= $(or $(PWD),$(CURDIR))
JOBS ?= $(shell nproc)
# Where `make serve` listens: PORT=9000, HOST=0.0.0.0 (beyond loopback, set BRIVET_API_TOKEN).
HOST ?= 127.0.0.1
PORT ?= 8000
CMAKE_FLAGS ?=

.PHONY: build test serve bootstrap bench clean

bootstrap:
	@./scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

serve: build
	cd "$(PROJECT)" && BRIVET_PROJECT_ROOT="$(abspath $(PROJECT))" exec "$(CURDIR)/$(BUILD)/run_api_server" --host "$(HOST)" --port "$(PORT)"

bench: build
	./bench/run_benchmarks $(BUILD)

clean:
	rm -rf $(BUILD)
