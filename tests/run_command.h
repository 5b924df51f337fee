// Runs a shell command (the independent Python checkers) and gives what it printed.
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace picori::testing {

inline std::string run_command(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    EXPECT_EQ(rc, 0) << cmd << "\n" << out;
    return out;
}

}  // namespace picori::testing
