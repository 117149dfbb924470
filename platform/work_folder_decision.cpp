#include "platform/work_folder_decision.h"

namespace platform {

WorkFolderStep decideWorkFolder(const WorkFolderFinding& found)
{
    switch (found.kind) {
    case FoundKind::Absent: return WorkFolderStep::Create;
    case FoundKind::File:
    case FoundKind::ReparsePoint: return WorkFolderStep::MoveAside;
    case FoundKind::Directory: break;
    }
    // A folder someone else owns is never changed in place: whatever they
    // opened in it before keeps the rights it was opened with.
    if (!found.ownerTrusted)
        return WorkFolderStep::MoveAside;
    if (found.othersMayChange || (found.listsKept && !found.listProtected))
        return WorkFolderStep::TakeOver;
    return WorkFolderStep::Use;
}

bool othersMayChange(bool listPresent, const std::vector<AllowedEntry>& allowed)
{
    if (!listPresent)
        return true;
    for (const AllowedEntry& entry : allowed)
        if (!entry.trustedHolder && (entry.mask & kChangeRights) != 0)
            return true;
    return false;
}

ContentStep decideContentEntry(FoundKind kind)
{
    switch (kind) {
    case FoundKind::Absent: return ContentStep::Skip;
    case FoundKind::ReparsePoint: return ContentStep::Remove;
    case FoundKind::File: return ContentStep::TakeOver;
    case FoundKind::Directory: return ContentStep::TakeOverAndWalk;
    }
    return ContentStep::Remove;
}

std::string asideName(std::string_view path, std::string_view stamp)
{
    while (!path.empty() && (path.back() == '\\' || path.back() == '/'))
        path.remove_suffix(1);
    std::string name(path);
    name += ".moved-";
    name += stamp;
    return name;
}

} // namespace platform
