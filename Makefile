# Front door: `make test` and `make demo` install what is missing, configure and build.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test demo run bench fuzz clean test-windows windows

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
	@echo "run one of these; see docs/performance.md"

# The core's tests as Windows programs under Wine (MinGW-w64; libraries from Debian's sources,
# cached in /var/cache/picori-win64). See docs/windows.md.
test-windows:
	@./scripts/windows/test.sh

# build-win64/picori-win64.zip: picori.exe with Qt, cross-built the same way (slow the first time).
windows:
	@./scripts/windows/package.sh

# The workbook fuzz targets (clang, ASan + UBSan); not part of `make test`. FUZZ_SECONDS per run;
# FUZZ_TARGET=fuzz_reader fuzzes the reader alone, many times faster, on the same corpus.
FUZZ_SECONDS ?= 600
FUZZ_TARGET ?= fuzz_workbook
fuzz: deps
	@cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DPICORI_FUZZ=ON -DPICORI_GUI=OFF -DPICORI_TESTS=OFF -DPICORI_BENCH=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGET)
	@./fuzz/run.sh build-fuzz/fuzz/$(FUZZ_TARGET) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
