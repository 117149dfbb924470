// downloadFile and calculateSHA256 on their own, for bench/run:
//   bench_core download URL FILE CA_PEM   transfer, then the built-in check
//   bench_core sha256 FILE
//   bench_core unzip ARCHIVE DESTINATION
#include <cstdio>
#include <string>

#include "bench_support.h"
#include "files/unzip.h"
#include "update/download.h"
#include "update/freshness.h"
#include "update/http_client.h"

namespace {

// Shows nothing. It notes when the last read arrived, which separates the
// transfer from the verification downloadFile runs after it.
class QuietPanel final : public StatusPanel {
public:
    void setText(PanelLabel, const std::string&) override {}
    void resetBar(double) override {}
    void advanceBar(double) override
    {
        // Overwritten on each call, so once downloadFile returns this is the time of the final
        // read.
        lastRead = BenchClock::now();
        ++reads;
    }
    void hideBar() override {}
    void showErrorDialog(const std::string& message) override { std::fprintf(stderr, "%s\n", message.c_str()); }

    BenchClock::time_point lastRead;
    long reads = 0;
};

// Returns 1 and prints no figures when the written length differs from the one the HEAD request
// gave.
int download(const std::string& url, const std::string& file, const std::string& caPath)
{
    HttpClient client(readWholeFile(caPath));
    RemoteFile remote = headOf(client, url);
    QuietPanel panel;
    // The clock starts after the certificate is read and the HEAD request is answered, so neither
    // counts towards the figures.
    const auto start = BenchClock::now();
    std::int64_t written = downloadFile(panel, client, url, file, 0, megabytesText(remote.bytes), remote.checksum);
    const auto end = BenchClock::now();
    if (written != remote.bytes)
        return 1;
    // Both figures share one start, so their difference is the time spent after the last read: a
    // total of 2.5 s with a transfer of 2.1 s leaves 0.4 s.
    printFigure("transfer_s", secondsBetween(start, panel.lastRead));
    printFigure("total_s", secondsBetween(start, end));
    printFigure("reads", static_cast<double>(panel.reads));
    printFigure("bytes", static_cast<double>(written));
    return 0;
}

int sha256(const std::string& file)
{
    const auto start = BenchClock::now();
    std::string digest = calculateSHA256(file);
    // The end time is taken before anything is printed, which keeps output out of the measurement.
    printFigure("sha256_s", secondsBetween(start, BenchClock::now()));
    printFigure("digest", digest);
    return 0;
}

int unzip(const std::string& archive, const std::string& destination)
{
    const auto start = BenchClock::now();
    unpackZip(archive, destination);
    printFigure("unzip_s", secondsBetween(start, BenchClock::now()));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    // argc also counts the program name and the mode, so the three operands of download make 5. A
    // known mode with the wrong number of operands falls through to the usage text.
    if (mode == "download" && argc == 5)
        return download(argv[2], argv[3], argv[4]);
    if (mode == "sha256" && argc == 3)
        return sha256(argv[2]);
    if (mode == "unzip" && argc == 4)
        return unzip(argv[2], argv[3]);
    std::fprintf(stderr, "usage: bench_core download URL FILE CA_PEM | sha256 FILE | unzip ARCHIVE DESTINATION\n");
    // The same status as a failed file open or HEAD request in the shared helpers; 1 is left for a
    // length mismatch.
    return 2;
}
