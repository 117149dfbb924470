/*
 * Sorts failures by whether the player can act on them: a full disk, a refused write or a refused
 * archive becomes a thrown PlayerFailure with the dialog's words, any other file error goes to
 * fatal.
 */
#include "files/player_failure.h"

#include <fmt/format.h>

#include "app/log.h"
#include "platform/failure_kind.h"

std::optional<std::string> fileFailureMessage(const std::error_code& err, const std::string& path)
{
    switch (platform::failureKind(err)) {
    case platform::FailureKind::DiskFull:
        return fmt::format("Ошибка, на диске закончилось место при записи '{}'. Обновление прервано, установленные "
                           "файлы не изменены. Освободите место на диске и запустите загрузчик снова.",
                           path);
    case platform::FailureKind::NoRight:
        return fmt::format("Ошибка, загрузчику запрещена запись в '{}': папка защищена от записи или принадлежит "
                           "другому пользователю. Верните вашей учётной записи право записи в эту папку (или "
                           "удалите папку) и запустите загрузчик снова.",
                           path);
    case platform::FailureKind::Other: break;
    }
    return std::nullopt;
}

void failOnFile(const std::error_code& err, const std::string& path, std::string_view logLine)
{
    std::optional<std::string> message = fileFailureMessage(err, path);
    // No message means the player cannot put it right, and fatal ends the process, so the throw
    // below has a message to move from.
    if (!message)
        fatal(logLine);
    ::logLine(logLine);
    throw PlayerFailure(std::move(*message));
}

void refuseArchive(std::string_view logLine)
{
    ::logLine(logLine);
    // The log's five-character indent is cut for the dialog: "  -> Bad entry" is shown as "Bad
    // entry", and a line without it goes in whole.
    std::string_view detail = logLine;
    if (detail.starts_with("  -> "))
        detail.remove_prefix(5);
    throw PlayerFailure(fmt::format("Ошибка, архив, полученный с сервера, повреждён или небезопасен и не может быть "
                                    "распакован ({}). Установленные файлы не изменены. Сообщите администраторам и "
                                    "запустите загрузчик позже.",
                                    detail));
}
