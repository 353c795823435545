/*
 * Message and input boxes built on Qt's own dialogs, each run through ExecModal so that whichever
 * TUserPrompts object is installed answers it; the default object runs the dialog's modal loop.
 */
#include "dialogs/user_prompts.h"

#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

int TUserPrompts::Exec(QDialog& Dialog) { return Dialog.exec(); }

namespace {
// A function-local static, so the default object is built once, on first use.
TUserPrompts& DefaultPrompts() {
  static TUserPrompts Prompts;
  return Prompts;
}
TUserPrompts* CurrentPrompts = nullptr;

// The caption falls back to a fixed name when the application has no display name.
void ShowBox(QWidget* Parent, QMessageBox::Icon Icon, const QString& Text) {
  QMessageBox Box(Icon, QApplication::applicationDisplayName().isEmpty() ? QStringLiteral("Pallaston")
                                                                          : QApplication::applicationDisplayName(),
                  Text, QMessageBox::Ok, Parent);
  Box.setObjectName(QStringLiteral("MessageBox"));
  ExecModal(Box);
}
}  // namespace

// Falls back to the default whenever no replacement is set, including after
// SetUserPrompts(nullptr).
TUserPrompts& UserPrompts() { return CurrentPrompts ? *CurrentPrompts : DefaultPrompts(); }

void SetUserPrompts(TUserPrompts* Prompts) { CurrentPrompts = Prompts; }

void ShowMessage(QWidget* Parent, const QString& Text) { ShowBox(Parent, QMessageBox::NoIcon, Text); }

void ShowErrorMessage(QWidget* Parent, const QString& Text) { ShowBox(Parent, QMessageBox::Critical, Text); }

void ShowWarningMessage(QWidget* Parent, const QString& Text) { ShowBox(Parent, QMessageBox::Warning, Text); }

QString InputBox(QWidget* Parent, const QString& Caption, const QString& Prompt, const QString& Default) {
  QInputDialog Box(Parent);
  Box.setObjectName(QStringLiteral("InputBox"));
  Box.setWindowTitle(Caption);
  Box.setLabelText(Prompt);
  Box.setTextValue(Default);
  Box.setInputMode(QInputDialog::TextInput);
  // Wide enough for an ordinary mail address without scrolling inside the field.
  if (auto* Edit = Box.findChild<QLineEdit*>())
    Edit->setMinimumWidth(Edit->fontMetrics().averageCharWidth() * 48);
  // A cancelled box gives back Default unchanged, so a cancel cannot be told apart from accepting
  // the untouched text.
  if (ExecModal(Box) != QDialog::Accepted) return Default;
  return Box.textValue();
}
