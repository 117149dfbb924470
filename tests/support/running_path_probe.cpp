// Replaces its own file, then prints the running path the platform gives,
// for the test that the path stays the file's name once it is replaced.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/platform.h"

int main()
{
    std::error_code err;
    const std::string self = platform::executablePath(err);
    if (err)
        return 1;
    std::ofstream(self + ".new") << "replacement";
    std::filesystem::rename(self + ".new", self);
    std::printf("running path: [%s]\n", platform::executablePath(err).c_str());
    return err ? 1 : 0;
}
