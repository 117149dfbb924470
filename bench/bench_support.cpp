/*
 * Turns clock readings into seconds, prints figures and fetches what a benchmark needs before it
 * can measure. A file that cannot be opened, or a HEAD request without a 200, is reported on
 * standard error and ends the program with status 2, so callers use the results unchecked.
 */
#include "bench_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "update/http_client.h"

double secondsBetween(BenchClock::time_point from, BenchClock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

void printFigure(const char* name, double value)
{
    std::printf("%s=%.6f\n", name, value);
    std::fflush(stdout);
}

void printFigure(const char* name, const std::string& value)
{
    std::printf("%s=%s\n", name, value.c_str());
    std::fflush(stdout);
}

std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

RemoteFile headOf(HttpClient& client, const std::string& url)
{
    TransferError error;
    std::optional<HttpResponse> response = client.head(url, error);
    // Without a response the reason is in error; with one, the server answered with another status
    // and its status text is reported.
    if (!response || response->status() != 200) {
        std::fprintf(stderr, "HEAD %s failed: %s\n", url.c_str(),
                     response ? response->statusText().c_str() : error.text.c_str());
        std::exit(2);
    }
    return {response->contentLength(), response->header("X-Checksum-SHA256")};
}
