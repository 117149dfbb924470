// The one place where failures meet the user: a modal dialog over the main
// window whose closing ends the program with status 1.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>

// The message framed with the request to pass it on and the contact.
QString errorDialogText(const QString& message);

// The ordinary information dialog, with the caller's icon: the text centred
// and word-wrapped, one "OK" button that hides it.
QDialog* NewInformationWithIcon(const QString& title, const QString& text, const QIcon& icon, QWidget* parent);

// Shows the dialog over the window and returns at once. Call it on the
// window's thread.
void showErrorDialog(const QString& message, QWidget* window);
