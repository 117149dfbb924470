/*
 * Runs the platform's protection on the machine-wide work directory and turns its report into
 * lines the caller can log later.
 */
#include "files/work_dir_access.h"

#include "app/log.h"
#include "files/work_dir.h"
#include "platform/directory_access.h"

std::vector<std::string> protectWorkDir(const std::string& workDir)
{
    std::vector<std::string> lines;
    // Compared as exact text with the path the Windows rule gives for an existing drive root; a
    // per-user or POSIX folder returns here untouched.
    if (workDir != windowsWorkDir(true, std::nullopt, std::nullopt))
        return lines;
    std::error_code err;
    platform::WorkFolderReport report;
    if (!platform::protectMachineDirectory(workDir, report, err))
        fatalf("Error protecting work directory '{}': {}", workDir, err.message());
    for (const auto& moved : report.movedAside)
        lines.push_back(fmt::format("  -> '{}' was {}, not the loader's folder; moved aside to '{}'.", moved.from,
                                    moved.what, moved.to));
    if (report.tookOver)
        lines.push_back(fmt::format("  -> Took over '{}': the Administrators own it and all it holds now.", workDir));
    return lines;
}
