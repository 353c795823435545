// What the window stores: no incomplete MAC address and no mail address without "@" gets in, a
// Wake-on-LAN packet for nobody is not sent, and a settings file that another program changed is loaded
// again instead of being overwritten with the window's older copy.

#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>

#include "app/main.h"
#include "app/start_options.h"
#include "app_fixture.h"
#include "config/inifile.h"
#include "config/u_computers.h"
#include "config/u_settings.h"
#include "dialogs/computer.h"
#include "dialogs/computers.h"
#include "dialogs/copyfile.h"
#include "dialogs/einstellungen.h"
#include "dialogs/ipaddress_edit.h"
#include "scripted_prompts.h"
#include "udp_receiver.h"

namespace {

TEST(StoredInput, AnIncompleteMacIsRefusedWithTheFieldsFocusAndAZeroMacWakesNobody) {
  TScriptedPrompts Prompts;
  TUdpReceiver Listener;
  TfrmComputer Dialog;
  Dialog.edtComputername->setText(QStringLiteral("nas"));
  Dialog.edtBC->SetText(QStringLiteral("127.0.0.1"));
  Dialog.edtWOL->setText(QString::number(Listener.Port()));
  Dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Dialog));

  // A cleared field reads "-----", half a typed address "AA-BB-CC---": both were stored before.
  struct TCase {
    const char* Typed;
    bool Complete;
  } const Cases[] = {{"", false}, {"AABBCC", false}, {"AABBCCDDEEF", false}, {"aabbccddeeff", true}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Typed);
    Prompts.Messages.clear();
    Dialog.setResult(QDialog::Rejected);
    Dialog.medtMAC->clear();
    Dialog.medtMAC->setFocus();
    Dialog.medtMAC->setCursorPosition(0);
    QTest::keyClicks(Dialog.medtMAC, QString::fromLatin1(Case.Typed));
    Dialog.edtComputername->setFocus();
    Dialog.bdgbtnSpeichern->click();
    if (Case.Complete) {
      EXPECT_EQ(Dialog.result(), QDialog::Accepted);
      EXPECT_TRUE(Prompts.Messages.isEmpty()) << Prompts.Messages.join('|').toStdString();
      EXPECT_EQ(Dialog.medtMAC->text(), QStringLiteral("aa-bb-cc-dd-ee-ff"));
      Dialog.show();
      continue;
    }
    EXPECT_NE(Dialog.result(), QDialog::Accepted);
    ASSERT_EQ(Prompts.Messages.size(), 1);
    EXPECT_TRUE(Prompts.Messages[0].contains(QStringLiteral("\"MAC-Adresse\""))) << Prompts.Messages[0].toStdString();
    EXPECT_EQ(Dialog.focusWidget(), Dialog.medtMAC);
    // "Test WOL" refuses it as well, before anything is sent.
    Dialog.bdgbtnWakeOnLan->click();
    EXPECT_EQ(Listener.Receive(200), std::string());
  }

  // The preset of a new computer is all zeros: "Test WOL" says so instead of waking nobody.
  Prompts.Messages.clear();
  Dialog.SetMACText(QStringLiteral("00:00:00:00:00:00"));
  Dialog.bdgbtnWakeOnLan->click();
  EXPECT_EQ(Listener.Receive(300), std::string());
  ASSERT_EQ(Prompts.Messages.size(), 1);
  EXPECT_TRUE(Prompts.Messages[0].contains(QStringLiteral("kein Wake-on-LAN-Paket"))) << Prompts.Messages[0].toStdString();
  Dialog.SetMACText(QStringLiteral("02:00:00:00:00:09"));
  Dialog.bdgbtnWakeOnLan->click();
  EXPECT_NE(Listener.Receive(2000), std::string());
  Dialog.hide();

  // A computer stored earlier with an empty address: "WoL" of the list refuses it too.
  TDestinationList Computers;
  auto Stored = std::make_unique<TDestination>();
  Stored->SetComputername("alt");
  Stored->SetBCAddress("127.0.0.1");
  Stored->SetWOLPort(Listener.Port());
  Stored->SetMACAddress("-----");
  Computers.Add(std::move(Stored));
  TfrmComputers List(&Dialog);
  List.DestinationList = &Computers;
  List.FillDestinationList();
  List.VSTDestination->setCurrentIndex(List.VSTDestination->model()->index(0, 0));
  Prompts.Messages.clear();
  List.bdgbtnWakeOnLan->click();
  EXPECT_EQ(Listener.Receive(300), std::string());
  ASSERT_EQ(Prompts.Messages.size(), 1);
  EXPECT_TRUE(Prompts.Messages[0].contains(QStringLiteral("\"alt\""))) << Prompts.Messages[0].toStdString();
}

TEST(StoredInput, AMailAddressWithoutAtIsRefusedWhereItIsEntered) {
  TScriptedPrompts Prompts;
  TfrmEinstellungen Form;
  auto Answer = [&Prompts](const QString& Text) {
    Prompts.Expect(QStringLiteral("InputBox"), [Text](QDialog& Box) {
      static_cast<QInputDialog&>(Box).setTextValue(Text);
      return int(QDialog::Accepted);
    });
  };
  Answer(QStringLiteral("admin.example.org"));
  Form.btnAddRecipient->click();
  EXPECT_EQ(Form.lstRecipients->count(), 0);
  ASSERT_EQ(Prompts.Messages.size(), 1);
  EXPECT_TRUE(Prompts.Messages[0].contains(QStringLiteral("\"admin.example.org\""))) << Prompts.Messages[0].toStdString();

  Answer(QStringLiteral("admin@example.org"));
  Form.btnAddCC->click();
  ASSERT_EQ(Form.lstCC->count(), 1);
  // Changing it into one without "@" keeps the address it had.
  Answer(QStringLiteral("admin"));
  Form.lstCC->setCurrentRow(0);
  Form.lstRecipientsDblClick(Form.lstCC);
  EXPECT_EQ(Form.lstCC->item(0)->text(), QStringLiteral("admin@example.org"));
  EXPECT_EQ(Prompts.Messages.size(), 2);
  EXPECT_TRUE(Prompts.AllUsed());
}

// The settings file changed by another writer while the window is open.
class ChangedSettingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    Options.SettingsFile = Dir.filePath(QStringLiteral("pallaston.ini"));
    SeedSettingsFile(Options.SettingsFile, [](TSettings& Seed) {
      auto Computer = std::make_unique<TDestination>();
      Computer->SetComputername("nas");
      const TGUID Guid = Computer->GUID();
      Seed.Computerlist().Add(std::move(Computer));
      for (const char* Name : {"eins", "zwei"}) {
        auto Job = std::make_unique<TCopyFile>();
        Job->SetDescription(Name);
        Job->Filenames() = {"/vm/disk.img"};
        Job->SetDestinationGUID(Guid);
        Job->SetDestinationPath("/ziel/alt");
        Seed.CopyFileList().Add(std::move(Job));
      }
    });
  }

  // What another program does: pallaston-cli job set on the real file.
  void ChangeTargetElsewhere(const char* Job, const char* Target) {
    const std::string Command = std::string(PALLASTON_CLI) + " --config '" + Options.SettingsFile.toStdString() +
                                "' job set " + Job + " --target " + Target + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(Command.c_str()), 0) << Command;
  }

  std::string Stored(const char* Key) const {
    return TIniFile(Options.SettingsFile.toStdString()).ReadString("Copyfile", Key, "?");
  }

  QTemporaryDir Dir;
  TStartOptions Options;
};

TEST_F(ChangedSettingsTest, AChangeOfAnotherProgramIsLoadedBeforeEditingAndNeverSavedOver) {
  TScriptedPrompts Prompts;
  TfrmMain Main(Options);
  Main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Main));
  ASSERT_EQ(Stored("DestinationPath0"), "/ziel/alt");

  // pallaston-cli changes job "eins"; then the user changes job "zwei" in the window.
  ChangeTargetElsewhere("eins", "/ziel/cli");
  Main.VSTCopyFiles->setCurrentIndex(Main.VSTCopyFiles->model()->index(1, 0));
  Main.bdgbtnAendernClick();
  // The list was loaded again: the row may stand for another job now, so the user chooses again.
  ASSERT_EQ(Prompts.Messages.size(), 1);
  EXPECT_TRUE(Prompts.Messages[0].contains(QStringLiteral("neu geladen"))) << Prompts.Messages[0].toStdString();
  EXPECT_EQ(Main.VSTCopyFilesGetText(0, 3), QStringLiteral("/ziel/cli"));
  Prompts.Expect(QStringLiteral("frmCopyFile"), [](QDialog& Dialog) {
    auto& Editor = static_cast<TfrmCopyFile&>(Dialog);
    EXPECT_EQ(Editor.edtDescription->text(), QStringLiteral("zwei"));
    Editor.edtDestinationPath->setText(QStringLiteral("/ziel/fenster"));
    return int(QDialog::Accepted);
  });
  Main.VSTCopyFiles->setCurrentIndex(Main.VSTCopyFiles->model()->index(1, 0));
  Main.bdgbtnAendernClick();
  EXPECT_EQ(Stored("DestinationPath0"), "/ziel/cli");
  EXPECT_EQ(Stored("DestinationPath1"), "/ziel/fenster");

  // A change made while the editor is open: the window's save is refused and the other change stays.
  Prompts.Messages.clear();
  Prompts.Expect(QStringLiteral("frmCopyFile"), [this](QDialog& Dialog) {
    ChangeTargetElsewhere("zwei", "/ziel/cli2");
    static_cast<TfrmCopyFile&>(Dialog).edtDestinationPath->setText(QStringLiteral("/ziel/verloren"));
    return int(QDialog::Accepted);
  });
  Main.VSTCopyFiles->setCurrentIndex(Main.VSTCopyFiles->model()->index(0, 0));
  Main.bdgbtnAendernClick();
  EXPECT_EQ(Stored("DestinationPath0"), "/ziel/cli");
  EXPECT_EQ(Stored("DestinationPath1"), "/ziel/cli2");
  ASSERT_EQ(Prompts.Messages.size(), 1);
  EXPECT_TRUE(Prompts.Messages[0].contains(QStringLiteral("nicht gespeichert"))) << Prompts.Messages[0].toStdString();
  // The window shows the file as it is now, and its next save keeps the other program's change.
  EXPECT_EQ(Main.VSTCopyFilesGetText(0, 3), QStringLiteral("/ziel/cli"));
  EXPECT_EQ(Main.VSTCopyFilesGetText(1, 3), QStringLiteral("/ziel/cli2"));
  Prompts.Expect(QStringLiteral("frmComputers"), [](QDialog&) { return int(QDialog::Accepted); });
  Main.Zielcomputer1Click();
  EXPECT_EQ(Stored("DestinationPath1"), "/ziel/cli2");
  EXPECT_TRUE(Prompts.AllUsed());
}

}  // namespace
