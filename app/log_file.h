#pragma once

#include <string>

// Opens loader-log.txt in the work directory for appending and sends the
// log there and to standard output. The work directory is created when
// missing and may be a link (followed); the log's own name is the
// loader's: a link, folder or FIFO there is cleared first. A failure is
// fatal and names the path, on standard error.
void openLog(const std::string& workDir);
