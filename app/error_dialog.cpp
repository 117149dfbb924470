#include "app/error_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "platform/platform.h"
#include "ui/theme.h"

QString errorDialogText(const QString& message)
{
    return QStringLiteral("\n\n\n") + message + QStringLiteral("\n\nPlease send it to Administrations!\n") +
           QStringLiteral(MIREVAULT_SUPPORT_CONTACT);
}

QDialog* NewInformationWithIcon(const QString& title, const QString& text, const QIcon& icon, QWidget* parent)
{
    auto* dialog = new QDialog(parent); // owned by the parent window
    dialog->setWindowTitle(title);
    dialog->setObjectName(QStringLiteral("errorDialog"));

    auto* iconLabel = new QLabel(dialog);
    iconLabel->setObjectName(QStringLiteral("icon"));
    iconLabel->setPixmap(icon.pixmap(48, 48));
    iconLabel->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

    auto* textLabel = new QLabel(text, dialog);
    textLabel->setObjectName(QStringLiteral("text"));
    textLabel->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    textLabel->setWordWrap(true);
    textLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, dialog);
    buttons->setCenterButtons(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);

    auto* content = new QHBoxLayout;
    content->addWidget(iconLabel);
    content->addWidget(textLabel, 1);
    auto* layout = new QVBoxLayout(dialog);
    layout->addLayout(content, 1);
    layout->addWidget(buttons);
    return dialog;
}

void showErrorDialog(const QString& message, QWidget* window)
{
    QIcon icon = themeIcon("error");
    QDialog* dialog =
        NewInformationWithIcon(QStringLiteral("Mirevault Loader"), errorDialogText(message), icon, window);
    dialog->resize(600, 300);
    dialog->setMinimumSize(600, 300);
    // The log is left open: the system releases it with the process. A
    // window already closed means the dialog went with it; the run then
    // ends through the event loop instead.
    QObject::connect(dialog, &QDialog::finished, [window = QPointer<QWidget>(window)] {
        if (window && window->isVisible())
            platform::exitProcess(1);
    });
    dialog->setWindowModality(Qt::WindowModal);
    dialog->show();
}
