#include "files/work_dir_access.h"

#include "app/log.h"
#include "files/work_dir.h"
#include "platform/directory_access.h"

void protectWorkDir(const std::string& workDir)
{
    if (workDir != windowsWorkDir(true, std::nullopt, std::nullopt))
        return;
    std::error_code err;
    if (!platform::protectMachineDirectory(workDir, err))
        fatalf("Error protecting work directory '{}': {}", workDir, err.message());
}
