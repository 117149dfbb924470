#include "platform/work_folder_decision.h"

namespace platform {

bool isTrusted(Account account)
{
    return account == Account::Administrators || account == Account::System;
}

WorkFolderStep decideWorkFolder(const WorkFolderFinding& found)
{
    switch (found.kind) {
    case FoundKind::Absent: return WorkFolderStep::Create;
    case FoundKind::File:
    case FoundKind::ReparsePoint: return WorkFolderStep::MoveAside;
    case FoundKind::Directory: break;
    }
    // Where nothing keeps owners or lists, what they read says nothing, and
    // setting them changes nothing.
    if (!found.listsKept)
        return WorkFolderStep::Use;
    // A folder someone else owns is never changed in place: its owner may
    // change the list back, and whatever they opened in it before keeps the
    // rights it was opened with. The running account is someone else too:
    // a program the player started without elevation may have made it.
    if (!isTrusted(found.owner))
        return WorkFolderStep::MoveAside;
    if (found.othersMayChange || !found.listProtected)
        return WorkFolderStep::TakeOver;
    return WorkFolderStep::Use;
}

bool othersMayChange(bool listPresent, const std::vector<AllowedEntry>& allowed)
{
    if (!listPresent)
        return true;
    for (const AllowedEntry& entry : allowed)
        if (!isTrusted(entry.who) && (entry.mask & kChangeRights) != 0)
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
