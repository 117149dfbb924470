/*
 * Holds the fixed texts of each stage and pushes them to a panel, keeping no state between stages.
 */
#include "app/status_panel.h"

namespace {
constexpr const char* kWaitLong = "Это может занять некоторое время, ожидайте...";
constexpr const char* kPleaseWait = "Пожалуйста подождите...";
} // namespace

StageTexts stageTexts(Stage stage)
{
    switch (stage) {
    case Stage::Searching:
        return {"Поиск обновлений", "Идёт проверка обновлений файлов\nпожалуйта подождите...",
                "Подключение к серверу", false};
    case Stage::Downloading:
        return {"Загрузка обновлений", "Идёт загрузка обновления файлов\nпожалуйста подождите...", nullptr, false};
    case Stage::Verifying:
        return {"Верификация обновлений", "Идёт проверка целостности файлов\nдля запуска лаунчера...", kWaitLong,
                true};
    case Stage::Launching:
        return {"Запуск лаунчера", kPleaseWait, nullptr, false};
    case Stage::RestartingLoader:
        return {"Перезапуск загрузчика", kPleaseWait, kWaitLong, true};
    }
    // Reached only with a value outside the enum. Heading and message are empty, not null, because
    // enterStage turns them into std::string, which must not be built from a null pointer.
    return {"", "", nullptr, false};
}

void enterStage(StatusPanel& panel, Stage stage)
{
    StageTexts texts = stageTexts(stage);
    panel.setText(PanelLabel::Heading, texts.heading);
    panel.setText(PanelLabel::Message, texts.message);
    // When Downloading follows Searching, the status line keeps the text Searching gave it.
    if (texts.status != nullptr)
        panel.setText(PanelLabel::Status, texts.status);
    if (texts.hidesBar)
        panel.hideBar();
}
