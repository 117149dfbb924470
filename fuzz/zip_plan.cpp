// The extraction's planning pass over an archive from the input, opened in
// memory as the loader opens the downloaded file (read only). Planning
// reads the archive's directory and queries the disk, nothing more, so the
// destinations are fixed folders made once per process: one empty, one
// holding a few files of an earlier install with their record.
//
// Every planned write, directory and permission fix must lie inside the
// destination: it starts with the guard prefix and no "." or ".." element
// follows. An archive the loader refuses (fatal) is an expected outcome.
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "files/extraction_plan.h"
#include "files/player_failure.h"
#include "files/file_crc.h"
#include "files/unzip.h"
#include "fuzz/check.h"
#include "fuzz/scratch.h"
#include "fuzz/fatal_throws.h"
#include "platform/platform.h"

namespace {

struct Destination {
    std::string path;
    std::string guard;
    UnpackRecord known;
};

std::vector<Destination> destinations;

void writeFile(const std::string& path, std::string_view content)
{
    std::error_code err;
    platform::File file = platform::File::open(path, platform::OpenMode::CreateNew, 0644, err);
    if (!file.isOpen() || !file.write(content.data(), content.size(), err) || !file.close(err)) {
        std::fprintf(stderr, "zip_plan: cannot write %s: %s\n", path.c_str(), err.message().c_str());
        std::exit(2);
    }
}

void makeDirectory(const std::string& path)
{
    std::error_code err;
    if (!platform::createDirectories(path, 0755, err)) {
        std::fprintf(stderr, "zip_plan: cannot create %s: %s\n", path.c_str(), err.message().c_str());
        std::exit(2);
    }
}

// An installed runtime in miniature: names the seed archives use, one file
// vouched for by the record, one that is not, and a folder where a file
// might be wanted.
Destination installed(const std::string& path)
{
    makeDirectory(path + "/bin");
    makeDirectory(path + "/lib/security");
    makeDirectory(path + "/conf");
    writeFile(path + "/bin/java", "#!/bin/sh\necho java\n");
    writeFile(path + "/lib/rt.jar", "not really a jar");
    writeFile(path + "/release", "JAVA_VERSION=\"1.8.0\"\n");

    Destination destination{path, guardPrefix(path), {}};
    std::error_code err;
    for (const char* key : {"bin/java", "release"}) {
        const std::string target = path + "/" + key;
        platform::PathInfo info = platform::queryOwnPath(target, err);
        std::optional<std::uint32_t> crc = fileCrc32(target, err);
        if (err || !crc)
            std::exit(2);
        destination.known[key] = {*crc, info.size, info.modified};
    }
    return destination;
}

void checkInside(const Destination& destination, const std::string& target, const char* what)
{
    mustHold(target.compare(0, destination.guard.size(), destination.guard) == 0, what, target);
    mustHold(staysInside(target, destination.guard), what, target);
    std::string_view rest = std::string_view(target).substr(destination.guard.size());
    mustHold(!rest.empty(), what, target);
    std::size_t pos = 0;
    while (pos <= rest.size()) {
        std::size_t end = rest.find_first_of("/\\", pos);
        if (end == std::string_view::npos)
            end = rest.size();
        std::string_view element = rest.substr(pos, end - pos);
        mustHold(!element.empty() && element != "." && element != "..", what, target);
        pos = end + 1;
    }
    // Normalised already: planning it again changes nothing.
    mustHold(normalizePath(target, platform::kSeparator) == target, what, target);
}

void checkPlan(const Destination& destination, const ExtractionPlan& plan)
{
    for (const std::string& directory : plan.directories)
        checkInside(destination, directory, "planned directory outside the destination");
    std::set<std::string> targets;
    for (const FileJob& job : plan.writes) {
        checkInside(destination, job.target, "planned write outside the destination");
        mustHold(job.key == job.target.substr(destination.guard.size()), "record key is not the target's rest",
                 job.target);
        mustHold(targets.insert(job.target).second, "two writes for one target", job.target);
        mustHold(job.staged.empty(), "planning chose a staging name", job.target);
        // The writer sizes its buffers by these: a count past what an
        // int64 holds must have been refused, not wrapped below zero.
        mustHold(job.size >= 0, "a planned write of a negative size", job.target);
        mustHold(job.compressedSize >= -1, "a planned write of a negative packed size", job.target);
    }
    for (const ModeFix& fix : plan.modeFixes)
        checkInside(destination, fix.target, "permission fix outside the destination");
    for (const auto& [key, file] : plan.current) {
        checkInside(destination, destination.guard + key, "current file outside the destination");
        mustHold(targets.count(destination.guard + key) == 0, "a file both current and written", key);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string scratch = makeScratch("zip_plan");
    makeDirectory(scratch + "/empty/java8-runtime");
    destinations.push_back({scratch + "/empty/java8-runtime", guardPrefix(scratch + "/empty/java8-runtime"), {}});
    destinations.push_back(installed(scratch + "/installed/java8-runtime"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
    if (source == nullptr) {
        zip_error_fini(&error);
        return 0;
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (archive == nullptr) {
        zip_source_free(source);
        return 0;
    }
    for (const Destination& destination : destinations) {
        try {
            checkPlan(destination, planExtraction(archive, destination.path, destination.known));
        } catch (const FatalRefusal&) {
            // Refused before anything would be written: what the loader does.
        } catch (const PlayerFailure&) {
            // The same, shown to the player.
        }
    }
    zip_discard(archive);
    return 0;
}
