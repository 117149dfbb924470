// What may stand at a name the loader owns when it comes to write there:
// each case plants one thing at `at`; `outside` is a file elsewhere that a
// followed link would reach.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

struct Planted {
    const char* kind;
    std::function<void(const std::filesystem::path& at, const std::filesystem::path& outside)> make;
};

// A link to a file, a dangling link, a folder with something inside, a FIFO.
const std::vector<Planted>& plantedAtOwnNames();
