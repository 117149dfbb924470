// app/log.h for the fuzz targets: lines are dropped (the fuzzer runs
// millions of inputs) and fatal throws FatalRefusal.
#include "app/log.h"

#include "fuzz/fatal_throws.h"

void logLine(std::string_view) {}

void fatal(std::string_view message)
{
    throw FatalRefusal{std::string(message)};
}

void redirectLog(platform::File) {}

bool closeLog()
{
    return true;
}
