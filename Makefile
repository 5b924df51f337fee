# Front door: `make test` and `make demo` install what is missing, configure and build.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test demo run bench clean

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@./scripts/demo.sh $(BUILD)

run: build
	@./$(BUILD)/picori

bench: build
	@find $(BUILD)/bench -maxdepth 1 -type f -perm -u+x -name 'bench_*' | sort
	@echo "run one of these; see README, Speed and memory"


clean:
	rm -rf $(BUILD)
