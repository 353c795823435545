// The settings dialog carries the values between the settings and its controls, stores the buffer size
// by its table, refuses a number field that holds no number, and keeps the password out of sight.

#include <QComboBox>
#include <QFile>
#include <QInputDialog>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/main.h"
#include "app/start_options.h"
#include "config/inifile.h"
#include "config/u_settings.h"
#include "dialogs/einstellungen.h"
#include "app_fixture.h"
#include "scripted_prompts.h"

namespace {

class SettingsDialogTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    Options.SettingsFile = Dir.filePath(QStringLiteral("pallaston.ini"));
  }
  QTemporaryDir Dir;
  TStartOptions Options;
};

// The dialog is opened from the main window, so the test checks both the dialog's display of
// seeded values and the file the main window writes after Save; Prompts must exist before Main so
// every modal window goes through it.
TEST_F(SettingsDialogTest, ValuesTravelThroughTheDialogIntoTheFile) {
  // The settings are written before the window is built, so the dialog shows them on opening.
  SeedSettingsFile(Options.SettingsFile, [](TSettings& Seed) {
    Seed.Programm().SetCopyBufferSize(8192);
    Seed.EMail().SetSMTPPass("geheim!");
    Seed.EMail().SetFailedPriority(TEMailPriority::epLowest);
    Seed.EMail().Recipients() = {"a@example.org"};
    Seed.EMail().CC() = {"c1@example.org", "c2@example.org", "c3@example.org"};
  });
  TScriptedPrompts Prompts;
  TfrmMain Main(Options);
  // The script runs when the settings dialog's Exec is reached; its return value becomes that
  // Exec's result.
  Prompts.Expect(QStringLiteral("frmEinstellungen"), [&Prompts](QDialog& Dialog) {
    auto& Form = static_cast<TfrmEinstellungen&>(Dialog);
    EXPECT_EQ(Form.pgc1->currentWidget(), Form.tsProgramm);
    // The buffer combo shows a size through its table: the seeded 8192 appears as "8 Kb", and
    // index 5 chosen below is stored as 131072.
    EXPECT_EQ(Form.cbbCopyBufferSize->currentText(), QStringLiteral("8 Kb"));
    // The seeded lowest priority is shown as "Höchste" and, left untouched, reloads as 0.
    EXPECT_EQ(Form.cbbFailedPriority->currentText(), QStringLiteral("Höchste"));
    EXPECT_EQ(Form.edtSMTPPass->echoMode(), QLineEdit::Password);
    EXPECT_NE(Form.edtSMTPPass->displayText(), QStringLiteral("geheim!"));
    Form.cbbCopyBufferSize->setCurrentIndex(5);
    Form.edtTimeOutWOL->setText(QStringLiteral("90"));
    Form.cbbSnapshotProvider->setCurrentText(QStringLiteral("reflink"));
    Form.chkSMTPVerifyCertificate->setChecked(false);
    EXPECT_TRUE(Form.chkSMTPRequireTLS->isChecked()) << "credentials go only encrypted unless the user says otherwise";
    Form.chkSMTPRequireTLS->setChecked(false);
    EXPECT_FALSE(Form.chkAllowLocalTarget->isChecked());
    Form.chkAllowLocalTarget->setChecked(true);
    EXPECT_EQ(Form.edtKeepDaily->text(), QStringLiteral("0"));
    Form.edtKeepDaily->setText(QStringLiteral("14"));
    Form.edtKeepMonthly->setText(QStringLiteral("6"));
    Form.chkVerifyAfterCopy->setChecked(true);
    EXPECT_EQ(Form.edtReadBackDays->text(), QStringLiteral("14"));
    Form.edtReadBackDays->setText(QStringLiteral("7"));
    EXPECT_EQ(Form.edtIndexDir->text(), QStringLiteral("/var/lib/pallaston/index"));
    Form.edtIndexDir->setText(QStringLiteral("/srv/pallaston/index"));
    Form.edtSMTPCAFile->setText(QStringLiteral("/etc/ssl/mail-ca.pem"));
    // Change the second of three CC addresses by double click; add and delete on the BCC list.
    Prompts.Expect(QStringLiteral("InputBox"), [](QDialog& Box) {
      EXPECT_EQ(Box.windowTitle(), QStringLiteral("E-Mail-Adresse ändern"));
      EXPECT_EQ(static_cast<QInputDialog&>(Box).textValue(), QStringLiteral("c2@example.org"));
      static_cast<QInputDialog&>(Box).setTextValue(QStringLiteral("neu@example.org"));
      return int(QDialog::Accepted);
    });
    Form.lstCC->setCurrentRow(1);
    Form.lstRecipientsDblClick(Form.lstCC);
    for (const char* Address : {"b1@example.org", "b2@example.org"}) {
      Prompts.Expect(QStringLiteral("InputBox"), [Address](QDialog& Box) {
        EXPECT_EQ(Box.windowTitle(), QStringLiteral("Neuer BCC-Empfänger"));
        static_cast<QInputDialog&>(Box).setTextValue(QString::fromLatin1(Address));
        return int(QDialog::Accepted);
      });
      Form.btnAddBCC->click();
    }
    // The rejected input box must leave the recipient list at its single seeded address.
    Prompts.Expect(QStringLiteral("InputBox"), [](QDialog&) { return int(QDialog::Rejected); });
    Form.btnAddRecipient->click();
    Form.lstBCC->setCurrentRow(0);
    Form.btnDelBCC->click();
    Form.bdgbtnSpeichern->click();
    // The result set by the Save click is handed back as the dialog's result, which is what makes
    // the main window store the values.
    return Form.result();
  });
  Main.Programmeinstellungen1Click();
  // AllUsed shows that every queued dialog really opened; an empty Messages list shows that no
  // field was refused.
  EXPECT_TRUE(Prompts.AllUsed());
  EXPECT_TRUE(Prompts.Messages.isEmpty()) << Prompts.Messages.join('|').toStdString();

  TSettings Reloaded;
  Reloaded.LoadFromFile(Options.SettingsFile.toStdString());
  EXPECT_EQ(Reloaded.Programm().CopyBufferSize(), 131072);
  EXPECT_EQ(Reloaded.Programm().TimeOutWOL(), 90);
  EXPECT_EQ(Reloaded.Programm().SnapshotProvider(), "reflink");
  EXPECT_TRUE(Reloaded.Programm().AllowLocalTarget());
  // Only the daily and monthly values were edited; the fields left alone stay 0.
  EXPECT_EQ(Reloaded.Programm().Keep(), (TKeepValues{0, 14, 0, 6, 0}));
  EXPECT_TRUE(Reloaded.Programm().VerifyAfterCopy());
  EXPECT_EQ(Reloaded.Programm().ReadBackDays(), 7);
  EXPECT_EQ(Reloaded.Programm().IndexDir(), "/srv/pallaston/index");
  EXPECT_EQ(Reloaded.EMail().SMTPPass(), "geheim!");
  EXPECT_EQ(static_cast<int>(Reloaded.EMail().FailedPriority()), 0);
  EXPECT_FALSE(Reloaded.EMail().SMTPVerifyCertificate());
  EXPECT_FALSE(Reloaded.EMail().SMTPRequireTLS());
  EXPECT_EQ(Reloaded.EMail().SMTPCAFile(), "/etc/ssl/mail-ca.pem");
  EXPECT_EQ(Reloaded.EMail().Recipients(), std::vector<std::string>{"a@example.org"});
  EXPECT_EQ(Reloaded.EMail().CC(), (std::vector<std::string>{"c1@example.org", "neu@example.org", "c3@example.org"}));
  EXPECT_EQ(Reloaded.EMail().BCC(), std::vector<std::string>{"b2@example.org"});
  // The password is stored enciphered only.
  EXPECT_EQ(TIniFile(Options.SettingsFile.toStdString()).ReadString("EMail", "SMTPPass", "").find("geheim"),
            std::string::npos);
}

TEST_F(SettingsDialogTest, AnUnknownBufferSizeAndABrokenNumberField) {
  // 12345 is not in the buffer table, so the combo opens with nothing selected (index -1).
  SeedSettingsFile(Options.SettingsFile, [](TSettings& Seed) { Seed.Programm().SetCopyBufferSize(12345); });
  TScriptedPrompts Prompts;
  TfrmMain Main(Options);
  // The empty port field keeps the dialog open with every edit; saved without choosing a buffer: 4096.
  Prompts.Expect(QStringLiteral("frmEinstellungen"), [&Prompts](QDialog& Dialog) {
    auto& Form = static_cast<TfrmEinstellungen&>(Dialog);
    EXPECT_EQ(Form.cbbCopyBufferSize->currentIndex(), -1);
    // These fields are edited before and after the emptied port field, to show that a refused save
    // loses none of them.
    Form.edtGWSource->setText(QStringLiteral("7"));
    Form.edtOwnName->setText(QStringLiteral("Vor dem Port"));
    Form.edtSMTPPort->clear();
    Form.edtSMTPUser->setText(QStringLiteral("nach dem Port"));
    Form.bdgbtnSpeichern->click();
    // A refused save keeps the dialog open, not accepted, and shows the tab that holds the bad
    // field.
    EXPECT_NE(Form.result(), QDialog::Accepted);
    EXPECT_EQ(Prompts.Messages, QStringList{QStringLiteral("SMTP-Port: '' ist kein gültiger Integerwert")});
    EXPECT_EQ(Form.pgc1->currentWidget(), Form.tsEMailServer);
    Form.edtSMTPPort->setText(QStringLiteral("465"));
    Form.bdgbtnSpeichern->click();
    return Form.result();
  });
  Main.Programmeinstellungen1Click();
  // Exactly one message over both saves: the second save with port 465 passed.
  EXPECT_EQ(Prompts.Messages.size(), 1);
  // With no buffer size chosen, 4096 is stored; the reload below shows it reached the file too.
  EXPECT_EQ(Main.Settings().Programm().CopyBufferSize(), 4096);
  EXPECT_EQ(Main.Settings().Programm().GWSource(), 7);
  EXPECT_EQ(Main.Settings().EMail().OwnName(), "Vor dem Port");
  EXPECT_EQ(Main.Settings().EMail().SMTPUser(), "nach dem Port");
  EXPECT_EQ(Main.Settings().EMail().SMTPPort(), 465);
  TSettings Reloaded;
  Reloaded.LoadFromFile(Options.SettingsFile.toStdString());
  EXPECT_EQ(Reloaded.EMail().SMTPUser(), "nach dem Port");
  EXPECT_EQ(Reloaded.Programm().CopyBufferSize(), 4096);
}

}  // namespace
