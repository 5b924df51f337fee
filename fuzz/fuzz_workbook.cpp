// libFuzzer entry: the table reader and both writers over one mutated workbook per input, or, built
// as fuzz_reader (PICORI_FUZZ_READER), the reader alone: many more inputs a second on the part
// that meets every workbook first.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "tests/excel/workbook_scenario.h"

namespace {

std::filesystem::path g_workdir;
std::ostringstream g_sink;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Memory-backed when there is one: every input is written and rewritten several times.
    const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    g_workdir = base / ("picori-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(g_workdir);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_workdir, ec);
    });
    std::cout.rdbuf(g_sink.rdbuf());  // the writers' progress lines
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return -1;
    g_sink.str(std::string());
#ifdef PICORI_FUZZ_READER
    auto broken = picori::testing::run_reader_scenario(data, size, g_workdir);
#else
    auto broken = picori::testing::run_workbook_scenario(data, size, g_workdir);
#endif
    if (broken) {
        std::fprintf(stderr, "broken promise: %s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
