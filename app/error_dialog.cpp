#include "app/error_dialog.h"

#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QTextEdit>
#include <algorithm>
#include <cmath>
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

    // Plain text, kept as it is: the server's words are data, never markup.
    // Long words and addresses wrap anywhere rather than run off the edge.
    auto* textView = new QTextEdit(dialog);
    textView->setObjectName(QStringLiteral("text"));
    textView->setReadOnly(true);
    textView->setFrameShape(QFrame::NoFrame);
    textView->viewport()->setAutoFillBackground(false);
    textView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    textView->setTextInteractionFlags(Qt::TextSelectableByMouse);
    textView->setPlainText(text);
    QTextOption centred(Qt::AlignHCenter);
    centred.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    textView->document()->setDefaultTextOption(centred);
    textView->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, dialog);
    buttons->setCenterButtons(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);

    auto* content = new QHBoxLayout;
    content->addWidget(iconLabel);
    content->addWidget(textView, 1);
    auto* layout = new QVBoxLayout(dialog);
    layout->addLayout(content, 1);
    layout->addWidget(buttons);
    return dialog;
}

namespace {

// 600 by 300 at least; taller when the text needs it, up to the screen.
void fitToText(QDialog* dialog, QWidget* window)
{
    constexpr int kWidth = 600;
    constexpr int kHeight = 300;
    dialog->setMinimumSize(kWidth, kHeight);
    dialog->resize(kWidth, kHeight);
    dialog->layout()->activate();
    auto* text = dialog->findChild<QTextEdit*>(QStringLiteral("text"));
    QTextDocument* document = text->document();
    document->setTextWidth(text->viewport()->width());
    const int around = dialog->height() - text->viewport()->height();
    const int needed = static_cast<int>(std::ceil(document->size().height())) + around;
    QScreen* screen = window != nullptr && window->screen() != nullptr ? window->screen() : QGuiApplication::primaryScreen();
    const int room = screen != nullptr ? screen->availableGeometry().height() : needed;
    dialog->resize(kWidth, std::clamp(needed, kHeight, std::max(kHeight, room)));
}

} // namespace

void showErrorDialog(const QString& message, QWidget* window)
{
    QIcon icon = themeIcon("error");
    QDialog* dialog =
        NewInformationWithIcon(QStringLiteral("Mirevault Loader"), errorDialogText(message), icon, window);
    fitToText(dialog, window);
    // The log is left open: the system releases it with the process. A
    // window already closed means the dialog went with it; the run then
    // ends through the event loop instead.
    QObject::connect(dialog, &QDialog::finished, [window = QPointer<QWidget>(window)] {
        if (window && window->isVisible())
            platform::exitProcess(1);
    });
    // Nothing in the window can be used while the dialog shows, yet the
    // system may still close the window: Qt refuses every close request to
    // a window under a modal dialog, so the blocking is done here.
    for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (!child->isWindow())
            child->setEnabled(false);
    dialog->show();
    dialog->activateWindow();
}
