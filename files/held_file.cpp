/*
 * Finds the first file in a list that another program holds, and words the finding in Russian for
 * the player and in English for the log. firstHeld fills a HeldFile, two functions turn it into
 * text, and reportHeldFile sends out both. An empty program name and the partly flag choose the
 * wording in each text, so a change to one belongs in the other.
 */
#include "files/held_file.h"

#include <fmt/format.h>

#include "app/log.h"
#include "app/status_panel.h"
#include "platform/platform.h"

std::optional<HeldFile> firstHeld(const std::vector<std::string>& paths, const HolderQuery& query)
{
    for (const std::string& path : paths) {
        std::error_code err;
        if (!platform::queryOwnPath(path, err).exists)
            continue;
        // The first holder found ends the search. partly starts out false here; a caller that has
        // already put files in place has to set it itself.
        if (std::optional<platform::FileHolder> holder = query(path))
            return HeldFile{path, holder->program, false};
    }
    return std::nullopt;
}

std::string heldFileMessage(const HeldFile& held)
{
    // These words are in the instrumental case because both sentences below put them right after
    // "занят".
    const std::string by = held.program.empty() ? std::string("другой программой (скорее всего, запущенной игрой)")
                                                : fmt::format("программой {}", held.program);
    if (held.partly)
        return fmt::format("Ошибка, файл '{}' занят {}. Обновление прервано на середине и будет завершено "
                           "при следующем запуске. Закройте игру и запустите загрузчик снова.",
                           held.path, by);
    return fmt::format("Ошибка, файл '{}' занят {} и не может быть обновлён. Закройте игру и запустите "
                       "загрузчик снова.",
                       held.path, by);
}

std::string heldFileLogLine(const HeldFile& held)
{
    const std::string by = held.program.empty() ? std::string("another program") : held.program;
    if (held.partly)
        return fmt::format("  -> Error, '{}' file is held by {}; the update stopped half-way and is finished "
                           "on the next start. Close the game and start the loader again.",
                           held.path, by);
    return fmt::format("  -> Error, '{}' file is held by {} and cannot be replaced. Close the game and start "
                       "the loader again.",
                       held.path, by);
}

void reportHeldFile(StatusPanel& panel, const HeldFile& held)
{
    panel.showErrorDialog(heldFileMessage(held));
    logLine(heldFileLogLine(held));
}
