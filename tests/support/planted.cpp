/*
 * Supplies the obstacles, each with a function that creates it, as one shared list built on the
 * first call.
 */
#include "planted.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_dir.h"

const std::vector<Planted>& plantedAtOwnNames()
{
    static const std::vector<Planted> planted = {
        {"link to a file", [](auto& at, auto& outside) { std::filesystem::create_symlink(outside, at); }},
        {"dangling link", [](auto& at, auto& outside) { std::filesystem::create_symlink(outside.string() + ".none", at); }},
        {"folder",
         [](auto& at, auto&) {
             // The file inside keeps a plain remove of the folder from succeeding.
             std::filesystem::create_directory(at);
             writeFile(at / "inside", "x");
         }},
        {"FIFO", [](auto& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
    };
    return planted;
}
