#pragma once

#include <iostream>
#include <sstream>

// Progress lines would dominate the figures; they go to a sink while measuring.
struct QuietStdout {
    std::ostringstream sink;
    std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
    ~QuietStdout() { std::cout.rdbuf(old); }
};
