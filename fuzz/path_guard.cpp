// The path guard by itself, on any destination and entry name: the input
// is "destination NUL name", or only a name below a fixed destination.
// normalizePath is idempotent and leaves no "." element and ".." only in
// front of a relative path; a target that staysInside accepts starts with
// the guard prefix and climbs nowhere after it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "files/extraction_plan.h"
#include "files/unzip.h"
#include "fuzz/check.h"
#include "platform/platform.h"

namespace {

std::vector<std::string_view> elements(std::string_view path)
{
    std::vector<std::string_view> found;
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t end = path.find_first_of("/\\", pos);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > pos)
            found.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return found;
}

void checkNormal(std::string_view path, char separator)
{
    const std::string normal = normalizePath(path, separator);
    mustHold(normalizePath(normal, separator) == normal, "normalizePath is not idempotent", path);
    mustHold(normal.find(separator == '/' ? '\\' : '/') == std::string::npos, "the other separator is left", normal);
    if (normal == ".")
        return;
    mustHold(!normal.empty(), "normalised to nothing", path);
    bool leading = true;
    for (std::string_view element : elements(normal)) {
        mustHold(element != ".", "a '.' element is left", normal);
        if (element != "..")
            leading = false;
        mustHold(element != ".." || leading, "a '..' element after a name", normal);
    }
    // A rooted path has no ".." left at all: it is dropped at the root.
    if (normal.front() == separator)
        mustHold(elements(normal).empty() || elements(normal).front() != "..", "'..' below the root", normal);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string destination = "/var/lib/mirevault/java8-runtime";
    std::string_view name = input;
    if (std::size_t nul = input.find('\0'); nul != std::string_view::npos) {
        destination = std::string(input.substr(0, nul));
        name = input.substr(nul + 1);
    }
    checkNormal(input, '/');
    checkNormal(input, '\\');
    // An empty destination would join to an absolute path under a guard of
    // nothing; the loader's destinations lie under its work directory and
    // are never empty.
    if (destination.empty())
        return 0;

    const std::string guard = guardPrefix(destination);
    mustHold(guard.empty() || guard.back() == platform::kSeparator, "guard prefix without a separator", guard);
    const std::string target = normalizePath(destination + platform::kSeparator + std::string(name), platform::kSeparator);
    if (!staysInside(target, guard))
        return 0;
    mustHold(target.compare(0, guard.size(), guard) == 0, "accepted target without the guard prefix", target);
    std::vector<std::string_view> rest = elements(std::string_view(target).substr(guard.size()));
    mustHold(!rest.empty(), "accepted target is the destination itself", target);
    mustHold((target.front() == platform::kSeparator) == (guard.empty() ? destination.front() == platform::kSeparator
                                                                        : guard.front() == platform::kSeparator),
             "accepted target rooted elsewhere than the destination", target);
    for (std::string_view element : rest)
        mustHold(element != ".." && element != ".", "accepted target climbs out", target);
    return 0;
}
