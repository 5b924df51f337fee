# Front door: `make test` and `make demo` install what is missing, configure and build.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test demo run bench clean test-windows windows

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

# The core's tests as Windows programs under Wine (MinGW-w64; libraries from Debian's sources,
# cached in /var/cache/picori-win64). See README, Windows build.
test-windows:
	@./scripts/windows/test.sh

# build-win64/picori-win64.zip: picori.exe with Qt, cross-built the same way (slow the first time).
windows:
	@./scripts/windows/package.sh

clean:
	rm -rf $(BUILD)
