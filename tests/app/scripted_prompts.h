#pragma once
// Answers the modal windows of the program in tests: each window that opens takes the next scripted
// answer; message boxes are recorded and answered with OK unless a script is waiting for them. A window
// nobody expected fails the test and is rejected, so no test waits on a modal loop.

#include <QAbstractButton>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QStringList>
#include <deque>
#include <functional>
#include <gtest/gtest.h>

#include "dialogs/user_prompts.h"

class TScriptedPrompts : public TUserPrompts {
public:
  using TScript = std::function<int(QDialog&)>;

  TScriptedPrompts() { SetUserPrompts(this); }
  ~TScriptedPrompts() override { SetUserPrompts(nullptr); }

  // The next dialog (not message box) that opens runs Script; its return is the dialog's result.
  void Expect(const QString& ObjectName, TScript Script) { FScripts.push_back({ObjectName, std::move(Script)}); }
  bool AllUsed() const { return FScripts.empty(); }

  // Texts of the message boxes shown so far.
  QStringList Messages;

  int Exec(QDialog& Dialog) override {
    if (auto* Box = qobject_cast<QMessageBox*>(&Dialog)) {
      Messages << Box->text();
      if (FScripts.empty() || FScripts.front().first != Box->objectName()) return QMessageBox::Ok;
    }
    if (FScripts.empty()) {
      ADD_FAILURE() << "unexpected dialog " << Dialog.objectName().toStdString();
      return QDialog::Rejected;
    }
    auto Next = std::move(FScripts.front());
    FScripts.pop_front();
    EXPECT_EQ(Dialog.objectName().toStdString(), Next.first.toStdString());
    Dialog.setResult(QDialog::Rejected);
    return Next.second(Dialog);
  }

private:
  std::deque<std::pair<QString, TScript>> FScripts;
};

// Clicks a button of a dialog found by its name and returns the dialog's result afterwards.
template <class TButton>
inline void Click(QWidget& Parent, const char* Name) {
  auto* Button = Parent.findChild<TButton*>(QString::fromLatin1(Name));
  ASSERT_NE(Button, nullptr) << Name;
  Button->click();
}
