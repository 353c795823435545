#pragma once
// Every modal window of the program (message boxes, input boxes, file dialogs and our own dialogs) is
// shown through one replaceable object, so that tests can answer them without a modal loop.

#include <QDialog>
#include <QString>

class QWidget;

class TUserPrompts {
public:
  virtual ~TUserPrompts() = default;
  // Shows the dialog modally and returns its result (QDialog::Accepted or Rejected, or the pressed
  // button of a message box).
  virtual int Exec(QDialog& Dialog);
};

// The object in use; SetUserPrompts(nullptr) restores the one that really shows the windows.
TUserPrompts& UserPrompts();
void SetUserPrompts(TUserPrompts* Prompts);

inline int ExecModal(QDialog& Dialog) { return UserPrompts().Exec(Dialog); }

// A plain message box with an OK button, captioned with the program's name.
void ShowMessage(QWidget* Parent, const QString& Text);
// A message box with the error sign and one OK button.
void ShowErrorMessage(QWidget* Parent, const QString& Text);
// A message box with the warning sign and one OK button.
void ShowWarningMessage(QWidget* Parent, const QString& Text);
// The input box: returns the typed text, or Default when the user cancels.
QString InputBox(QWidget* Parent, const QString& Caption, const QString& Prompt, const QString& Default);
