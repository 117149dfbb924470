// What the bench programs share: figures printed as name=value lines for
// bench/run to read, and what the server says about a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class HttpClient;

using BenchClock = std::chrono::steady_clock;

double secondsBetween(BenchClock::time_point from, BenchClock::time_point to);

// One "name=value" line on standard output, flushed at once.
void printFigure(const char* name, double value);
void printFigure(const char* name, const std::string& value);

// The whole file; a failure ends the program.
std::string readWholeFile(const std::string& path);

struct RemoteFile {
    std::int64_t bytes = -1;
    std::string checksum;
};

// Length and checksum from a HEAD request; a failure ends the program.
RemoteFile headOf(HttpClient& client, const std::string& url);
