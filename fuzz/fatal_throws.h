// The fuzz targets' stand-in for app/log.cpp: a fatal failure throws this
// instead of ending the process, so a refused input is an outcome the
// harness catches and the fuzzer goes on.
#pragma once

#include <string>

struct FatalRefusal {
    std::string message;
};
