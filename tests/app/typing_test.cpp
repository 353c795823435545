// Typed as a person types: key by key into whichever widget has the focus, with Tab, Enter and the mouse.
// Every field gives exactly what was typed or refuses it where it is typed; no key gets stuck in a field,
// and no click removes an entry nobody chose.

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHeaderView>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QHelpEvent>
#include <QToolTip>
#include <QTreeView>
#include <gtest/gtest.h>

#include "app/main.h"
#include "app/start_options.h"
#include "app_fixture.h"
#include "config/u_settings.h"
#include "dialogs/computer.h"
#include "dialogs/copyfile.h"
#include "dialogs/einstellungen.h"
#include "dialogs/ipaddress_edit.h"
#include "dialogs/quelldatei.h"
#include "scripted_prompts.h"

namespace {

// Shows a window and waits until it has the keyboard, so that key events go where a user's keys go.
void ShowActive(QWidget& Window) {
  Window.show();
  Window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Window));
}

// Types Text key by key into the widget that has the focus at each key.
void Type(const QString& Text) {
  for (const QChar Char : Text) {
    QWidget* Focus = QApplication::focusWidget();
    ASSERT_NE(Focus, nullptr);
    QTest::keyClick(Focus, Char.toLatin1());
  }
}

void Key(Qt::Key Key, Qt::KeyboardModifiers Modifiers = Qt::NoModifier) {
  QWidget* Focus = QApplication::focusWidget();
  ASSERT_NE(Focus, nullptr);
  QTest::keyClick(Focus, Key, Modifiers);
}

QString FocusName() {
  QWidget* Focus = QApplication::focusWidget();
  return Focus ? Focus->objectName() : QString();
}

// ---- IP address fields

struct TTypedAddress {
  const char* Before;  // what the field shows when the user tabs into it
  const char* Typed;
  const char* Stored;
};

class TypedAddress : public ::testing::TestWithParam<TTypedAddress> {};

TEST_P(TypedAddress, GivesExactlyWhatWasTyped) {
  TScriptedPrompts Prompts;
  TfrmComputer Dialog;
  Dialog.edtIP->SetText(QString::fromLatin1(GetParam().Before));
  ShowActive(Dialog);
  Dialog.edtComputername->setFocus();
  Key(Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), Dialog.edtIP->Part(0));
  Type(QString::fromLatin1(GetParam().Typed));
  EXPECT_EQ(Dialog.edtIP->Text(), QString::fromLatin1(GetParam().Stored));
}

INSTANTIATE_TEST_SUITE_P(
    IpField, TypedAddress,
    ::testing::Values(TTypedAddress{"0.0.0.0", "192.168.178.20", "192.168.178.20"},
                      TTypedAddress{"10.1.2.3", "127.0.0.1", "127.0.0.1"},
                      TTypedAddress{"0.0.0.0", "10.0.0.1", "10.0.0.1"},
                      TTypedAddress{"0.0.0.0", "255.255.255.255", "255.255.255.255"},
                      TTypedAddress{"192.168.178.20", "1.22.133.4", "1.22.133.4"},
                      // Three-digit parts followed by one-digit parts and the other way round.
                      TTypedAddress{"0.0.0.0", "100.2.200.3", "100.2.200.3"},
                      TTypedAddress{"0.0.0.0", "1.200.3.100", "1.200.3.100"},
                      // The third digit of 300 is refused where it is typed; nothing above 255 is stored.
                      TTypedAddress{"0.0.0.0", "300.0.255.192", "30.0.255.192"},
                      TTypedAddress{"0.0.0.0", "256.1.1.1", "25.1.1.1"}));

TEST(IpField, OneOctetEditedAndAddressesPastedGiveExactlyThatAddress) {
  TScriptedPrompts Prompts;
  TfrmComputer Dialog;
  Dialog.edtIP->SetText(QStringLiteral("192.168.178.20"));
  ShowActive(Dialog);

  // Click into the third part, remove its digits and type a new one.
  QTest::mouseClick(Dialog.edtIP->Part(2), Qt::LeftButton);
  Key(Qt::Key_End);
  for (int i = 0; i < 3; ++i) Key(Qt::Key_Backspace);
  Type(QStringLiteral("7"));
  EXPECT_EQ(Dialog.edtIP->Text(), QStringLiteral("192.168.7.20"));
  // Raising it above 255 is refused in place.
  Type(QStringLiteral("77"));
  EXPECT_EQ(Dialog.edtIP->Text(), QStringLiteral("192.168.77.20"));

  // A whole address pasted into any part fills the whole field.
  for (int Part : {0, 2, 3}) {
    Dialog.edtIP->SetText(QStringLiteral("10.1.2.3"));
    QGuiApplication::clipboard()->setText(QStringLiteral("192.168.178.20"));
    QTest::mouseClick(Dialog.edtIP->Part(Part), Qt::LeftButton);
    Key(Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(Dialog.edtIP->Text(), QStringLiteral("192.168.178.20")) << "pasted into part " << Part;
  }
  // A pasted text that is no address changes nothing.
  QGuiApplication::clipboard()->setText(QStringLiteral("300.1.2.3"));
  QTest::mouseClick(Dialog.edtIP->Part(0), Qt::LeftButton);
  Key(Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(Dialog.edtIP->Text(), QStringLiteral("192.168.178.20"));
}

// ---- Computer dialog: Tab, Enter and the checks on saving

TEST(ComputerDialogKeys, TabLeavesTheMacFieldAndReachesSpeichern) {
  TScriptedPrompts Prompts;
  TfrmComputer Dialog;
  ShowActive(Dialog);
  Dialog.medtMAC->setFocus();
  Key(Qt::Key_Home);
  // Characters that are no hexadecimal digit do not reach the field; the digits do.
  Type(QStringLiteral("g: 0a"));
  EXPECT_EQ(Dialog.medtMAC->text(), QStringLiteral("0a-00-00-00-00-00").left(2) + Dialog.medtMAC->text().mid(2));
  EXPECT_TRUE(Dialog.medtMAC->text().startsWith(QStringLiteral("0a")));
  Key(Qt::Key_Tab);
  EXPECT_EQ(FocusName(), QStringLiteral("edtWOL"));
  QStringList Reached;
  for (int i = 0; i < 6 && FocusName() != QStringLiteral("bdgbtnSpeichern"); ++i) {
    Key(Qt::Key_Tab);
    Reached << FocusName();
  }
  EXPECT_EQ(FocusName(), QStringLiteral("bdgbtnSpeichern")) << Reached.join(QLatin1Char(' ')).toStdString();
  // Shift+Tab goes back into the MAC field.
  Dialog.edtWOL->setFocus();
  Key(Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(FocusName(), QStringLiteral("medtMAC"));
}

struct TComputerSave {
  const char* Name;
  const char* Port;
  bool Saved;
  const char* Message;   // the message shown, when not saved
  const char* Focused;   // the field that gets the focus, when not saved
  const char* Taken;     // the name of another computer in the list
};

class ComputerSave : public ::testing::TestWithParam<TComputerSave> {};

TEST_P(ComputerSave, EnterSavesOrNamesTheField) {
  TScriptedPrompts Prompts;
  TfrmComputer Dialog;
  Dialog.edtWOL->clear();
  Dialog.SetMACText(QStringLiteral("00:1a:2b:3c:4d:5e"));
  if (*GetParam().Taken) Dialog.TakenNames = {"fileserver", GetParam().Taken};
  ShowActive(Dialog);
  Dialog.edtComputername->setFocus();
  Type(QString::fromLatin1(GetParam().Name));
  Dialog.edtWOL->setFocus();
  Type(QString::fromLatin1(GetParam().Port));
  Key(Qt::Key_Return);
  if (GetParam().Saved) {
    EXPECT_EQ(Dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(Dialog.isVisible());
    EXPECT_TRUE(Prompts.Messages.isEmpty());
    return;
  }
  EXPECT_TRUE(Dialog.isVisible());
  EXPECT_NE(Dialog.result(), QDialog::Accepted);
  ASSERT_EQ(Prompts.Messages.size(), 1);
  EXPECT_EQ(Prompts.Messages[0], QString::fromUtf8(GetParam().Message));
  EXPECT_EQ(FocusName(), QString::fromLatin1(GetParam().Focused));
}

INSTANTIATE_TEST_SUITE_P(
    ComputerDialog, ComputerSave,
    ::testing::Values(TComputerSave{"nas-keller", "9", true, "", "", ""},
                      TComputerSave{"nas-keller", "0", true, "", "", ""},
                      TComputerSave{"nas-keller", "65535", true, "", "", ""},
                      TComputerSave{"", "9", false, "Das Feld \"Computername\" darf nicht leer sein.", "edtComputername", ""},
                      TComputerSave{"nas-keller", "65536", false,
                                    "Das Feld \"WOL-Port\" muss eine Zahl von 0 bis 65535 enthalten.", "edtWOL", ""},
                      TComputerSave{"nas-keller", "99999999999", false,
                                    "Das Feld \"WOL-Port\" muss eine Zahl von 0 bis 65535 enthalten.", "edtWOL", ""},
                      TComputerSave{"nas-keller", "", false,
                                    "Das Feld \"WOL-Port\" muss eine Zahl von 0 bis 65535 enthalten.", "edtWOL", ""},
                      // Another computer's name, in its own letter case and in another one.
                      TComputerSave{"nas-keller", "9", false,
                                    "Es gibt bereits einen Zielcomputer \"nas-keller\". Jeder Zielcomputer braucht einen "
                                    "eigenen Namen, auch ohne Beachtung der Groß- und Kleinschreibung.",
                                    "edtComputername", "nas-keller"},
                      TComputerSave{"NAS-Keller", "9", false,
                                    "Es gibt bereits einen Zielcomputer \"nas-keller\". Jeder Zielcomputer braucht einen "
                                    "eigenen Namen, auch ohne Beachtung der Groß- und Kleinschreibung.",
                                    "edtComputername", "nas-keller"},
                      TComputerSave{"nas-keller-2", "9", true, "", "", "nas-keller"}));

// ---- Source-entry dialog and the job editor

TEST(SourceEntryDialog, TheTextFieldHasTheFocusWheneverItOpens) {
  QTemporaryDir Dir;
  TScriptedPrompts Prompts;
  TfrmQuelldatei Quelldatei;
  TfrmCopyFile Editor(&Quelldatei);
  const QString Entry = Dir.filePath(QStringLiteral("disk.img"));
  QStringList FocusAtOpen;
  // First opening: closed with a mouse click on OK, which takes the focus to the button.
  Prompts.Expect(QStringLiteral("frmQuelldatei"), [&](QDialog& Dialog) {
    ShowActive(Dialog);
    FocusAtOpen << FocusName();
    QTest::mouseClick(Quelldatei.bdgbtnAbort, Qt::LeftButton);
    return Dialog.result();
  });
  Editor.btnSelectFile->click();
  Prompts.Expect(QStringLiteral("frmQuelldatei"), [&](QDialog& Dialog) {
    ShowActive(Dialog);
    FocusAtOpen << FocusName();
    QTest::mouseClick(Quelldatei.bdgbtnOK, Qt::LeftButton);
    return Dialog.result();
  });
  Editor.btnSelectFile->click();
  // Reopened: typing goes into the field and Enter confirms it.
  Prompts.Expect(QStringLiteral("frmQuelldatei"), [&](QDialog& Dialog) {
    ShowActive(Dialog);
    FocusAtOpen << FocusName();
    Type(Entry);
    Key(Qt::Key_Return);
    return Dialog.result();
  });
  Editor.btnSelectFile->click();
  EXPECT_TRUE(Prompts.AllUsed());
  EXPECT_EQ(FocusAtOpen, QStringList(3, QStringLiteral("edtSourceFile")));
  ASSERT_EQ(Editor.lstFilenames->count(), 1);
  EXPECT_EQ(Editor.lstFilenames->item(0)->text(), Entry);
}

TEST(JobEditor, TheIncompleteJobMessageNamesTheMissingFields) {
  TScriptedPrompts Prompts;
  TfrmQuelldatei Quelldatei;
  TfrmCopyFile Editor(&Quelldatei);
  Editor.cbbDestination->addItem(QStringLiteral("nas"));
  Editor.cbbDestination->setCurrentIndex(-1);
  ShowActive(Editor);
  Editor.edtDescription->setFocus();
  Type(QStringLiteral("VM"));
  Editor.bdgbtnSpeichern->click();
  ASSERT_EQ(Prompts.Messages.size(), 1);
  EXPECT_EQ(Prompts.Messages[0],
            QStringLiteral("Ohne Bezeichnung, Zu kopierende Dateien, Zielcomputer und Zielpfad kann der Auftrag nicht "
                           "gespeichert werden.\n\nEs fehlt: Zu kopierende Dateien, Zielcomputer, Zielpfad"));
  EXPECT_TRUE(Editor.isVisible());
}

// A dialog opened again starts on its first field, wherever the focus was when it closed last time, so
// a typed name is not lost in a port field; and Enter saves in the job editor as in the computer dialog.
TEST(DialogFocus, EachDialogOpensOnItsFirstFieldAndEnterSavesTheJob) {
  TScriptedPrompts Prompts;
  TfrmComputer Computer;
  TfrmQuelldatei Quelldatei;
  TfrmCopyFile Editor(&Quelldatei);
  TfrmEinstellungen Settings;
  struct TCase {
    QDialog* Dialog;
    QWidget* LeftIn;   // where the focus was when it closed
    const char* First;
  } const Cases[] = {
      {&Computer, Computer.edtWOL, "edtComputername"},
      {&Computer, Computer.medtMAC, "edtComputername"},
      {&Editor, Editor.edtDestinationPath, "edtDescription"},
      {&Settings, Settings.edtTimeOutStartUp, "cbbCopyBufferSize"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.First);
    ShowActive(*Case.Dialog);
    Case.LeftIn->setFocus();
    Case.Dialog->hide();
    ShowActive(*Case.Dialog);
    ASSERT_NE(Case.Dialog->focusWidget(), nullptr);
    EXPECT_EQ(Case.Dialog->focusWidget()->objectName(), QString::fromLatin1(Case.First));
    Case.Dialog->hide();
  }

  // Enter in a field of a complete job saves it; in an incomplete one it names what is missing.
  Editor.cbbDestination->addItem(QStringLiteral("nas"));
  Editor.cbbDestination->setCurrentIndex(0);
  Editor.lstFilenames->addItem(QStringLiteral("/vm/disk.img"));
  ShowActive(Editor);
  Type(QStringLiteral("VM"));
  Key(Qt::Key_Return);
  ASSERT_EQ(Prompts.Messages.size(), 1);
  EXPECT_TRUE(Prompts.Messages[0].contains(QStringLiteral("Es fehlt: Zielpfad"))) << Prompts.Messages[0].toStdString();
  EXPECT_TRUE(Editor.isVisible());
  Editor.edtDestinationPath->setFocus();
  Type(QStringLiteral("/ziel"));
  Key(Qt::Key_Return);
  EXPECT_EQ(Editor.result(), QDialog::Accepted);
  EXPECT_FALSE(Editor.isVisible());
}

// ---- "-" on the lists

struct TListRemoval {
  const char* Dialog;
  const char* List;
  const char* RemoveButton;
};

class ListRemoval : public ::testing::TestWithParam<TListRemoval> {};

TEST_P(ListRemoval, NothingIsSelectedAfterARemoval) {
  TScriptedPrompts Prompts;
  TfrmQuelldatei Quelldatei;
  TfrmCopyFile Editor(&Quelldatei);
  TfrmEinstellungen Settings;
  QDialog& Dialog = QString::fromLatin1(GetParam().Dialog) == QStringLiteral("frmCopyFile")
                        ? static_cast<QDialog&>(Editor)
                        : static_cast<QDialog&>(Settings);
  if (&Dialog == &Settings) Settings.pgc1->setCurrentWidget(Settings.tsEMailRecipients);
  auto* List = Dialog.findChild<QListWidget*>(QString::fromLatin1(GetParam().List));
  auto* Remove = Dialog.findChild<QPushButton*>(QString::fromLatin1(GetParam().RemoveButton));
  ASSERT_NE(List, nullptr);
  ASSERT_NE(Remove, nullptr);
  List->addItems({QStringLiteral("eins"), QStringLiteral("zwei"), QStringLiteral("drei")});
  ShowActive(Dialog);

  QTest::mouseClick(List->viewport(), Qt::LeftButton, Qt::NoModifier, List->visualItemRect(List->item(0)).center());
  ASSERT_EQ(List->selectedItems().size(), 1);
  QTest::mouseClick(Remove, Qt::LeftButton);
  ASSERT_EQ(List->count(), 2);
  EXPECT_TRUE(List->selectedItems().isEmpty());
  // A second click removes nothing: nobody chose another entry.
  QTest::mouseClick(Remove, Qt::LeftButton);
  ASSERT_EQ(List->count(), 2);
  EXPECT_EQ(List->item(0)->text(), QStringLiteral("zwei"));
  EXPECT_EQ(List->item(1)->text(), QStringLiteral("drei"));
}

INSTANTIATE_TEST_SUITE_P(Lists, ListRemoval,
                         ::testing::Values(TListRemoval{"frmCopyFile", "lstFilenames", "btnRemove"},
                                           TListRemoval{"frmEinstellungen", "lstRecipients", "btnDelRecipient"},
                                           TListRemoval{"frmEinstellungen", "lstCC", "btnDelCC"},
                                           TListRemoval{"frmEinstellungen", "lstBCC", "btnDelBCC"}));

// ---- Settings dialog: an emptied number field

struct TNumberField {
  const char* Field;
  const char* Page;
  const char* Label;
  std::function<int(const TSettings&)> Value;
};

class EmptiedNumberField : public ::testing::TestWithParam<TNumberField> {};

TEST_P(EmptiedNumberField, KeepsTheDialogOpenWithEveryOtherEdit) {
  QTemporaryDir Dir;
  TStartOptions Options;
  Options.SettingsFile = Dir.filePath(QStringLiteral("pallaston.ini"));
  SeedSettingsFile(Options.SettingsFile);
  TScriptedPrompts Prompts;
  TfrmMain Main(Options);
  const QString FieldName = QString::fromLatin1(GetParam().Field);
  Prompts.Expect(QStringLiteral("frmEinstellungen"), [&](QDialog& Dialog) {
    auto& Form = static_cast<TfrmEinstellungen&>(Dialog);
    ShowActive(Form);
    auto* Field = Form.findChild<QLineEdit*>(FieldName);
    EXPECT_NE(Field, nullptr);
    if (!Field) return static_cast<int>(QDialog::Rejected);
    Form.pgc1->setCurrentWidget(Form.tsEMailServer);
    Form.edtSMTPServer->setFocus();
    Form.edtSMTPServer->selectAll();
    Type(QStringLiteral("mail.example.org"));
    Form.edtSMTPPass->setFocus();
    Type(QStringLiteral("geheim"));
    // Empty the number field as a user does: select its text and delete it.
    Form.pgc1->setCurrentWidget(Form.findChild<QWidget*>(QString::fromLatin1(GetParam().Page)));
    Field->setFocus();
    Field->selectAll();
    Key(Qt::Key_Delete);
    Form.edtSMTPServer->setFocus();
    QTest::mouseClick(Form.bdgbtnSpeichern, Qt::LeftButton);
    EXPECT_TRUE(Form.isVisible());
    EXPECT_NE(Form.result(), QDialog::Accepted);
    EXPECT_EQ(Prompts.Messages, QStringList{QString::fromUtf8(GetParam().Label) +
                                            QStringLiteral(": '' ist kein gültiger Integerwert")});
    EXPECT_EQ(Form.pgc1->currentWidget()->objectName(), QString::fromLatin1(GetParam().Page));
    EXPECT_EQ(QApplication::focusWidget(), Field);
    // The user types a number where the focus is and saves with the mouse.
    Type(QStringLiteral("42"));
    QTest::mouseClick(Form.bdgbtnSpeichern, Qt::LeftButton);
    return Form.result();
  });
  Main.Programmeinstellungen1Click();
  EXPECT_TRUE(Prompts.AllUsed());
  EXPECT_EQ(Prompts.Messages.size(), 1);
  EXPECT_EQ(Main.Settings().EMail().SMTPServer(), "mail.example.org");
  EXPECT_EQ(Main.Settings().EMail().SMTPPass(), "geheim");
  EXPECT_EQ(GetParam().Value(Main.Settings()), 42);
  TSettings Reloaded;
  Reloaded.LoadFromFile(Options.SettingsFile.toStdString());
  EXPECT_EQ(Reloaded.EMail().SMTPServer(), "mail.example.org");
  EXPECT_EQ(GetParam().Value(Reloaded), 42);
}

INSTANTIATE_TEST_SUITE_P(
    SettingsDialog, EmptiedNumberField,
    ::testing::Values(
        TNumberField{"edtTimeOutWOL", "tsProgramm", "Timeout für WOL",
                     [](const TSettings& S) { return S.Programm().TimeOutWOL(); }},
        TNumberField{"edtTimeOutStartUp", "tsProgramm", "Timeout bis Filezugriff",
                     [](const TSettings& S) { return S.Programm().TimeOutStartUp(); }},
        TNumberField{"edtSMTPPort", "tsEMailServer", "SMTP-Port", [](const TSettings& S) { return S.EMail().SMTPPort(); }},
        TNumberField{"edtGWSource", "tsGrenzwerte", "Grenzwert Quellcomputer",
                     [](const TSettings& S) { return static_cast<int>(S.Programm().GWSource()); }},
        TNumberField{"edtGWDestination", "tsGrenzwerte", "Grenzwert Zielcomputer",
                     [](const TSettings& S) { return static_cast<int>(S.Programm().GWDestination()); }},
        TNumberField{"edtReadBackDays", "tsAufbewahrung", "Jeden Block zurücklesen innerhalb von",
                     [](const TSettings& S) { return S.Programm().ReadBackDays(); }}));

TEST(SettingsDialogLook, PasswordStarsAndTheCAFileFollowsTheCertificateCheck) {
  TScriptedPrompts Prompts;
  TfrmEinstellungen Form;
  Form.pgc1->setCurrentWidget(Form.tsEMailServer);
  ShowActive(Form);
  Form.edtSMTPPass->setFocus();
  Type(QStringLiteral("geh"));
  EXPECT_EQ(Form.edtSMTPPass->displayText(), QStringLiteral("***"));
  EXPECT_EQ(Form.edtSMTPPass->text(), QStringLiteral("geh"));
  auto* Label = Form.findChild<QWidget*>(QStringLiteral("lblSMTPCAFile"));
  ASSERT_NE(Label, nullptr);
  QList<bool> Seen;
  for (int i = 0; i < 3; ++i) {
    // On the box and its text, not in the empty room right of them.
    QTest::mouseClick(Form.chkSMTPVerifyCertificate, Qt::LeftButton, Qt::NoModifier,
                      QPoint(8, Form.chkSMTPVerifyCertificate->height() / 2));
    const bool Checked = Form.chkSMTPVerifyCertificate->isChecked();
    Seen << Checked;
    EXPECT_EQ(Form.edtSMTPCAFile->isEnabled(), Checked);
    EXPECT_EQ(Form.btnSelectSMTPCAFile->isEnabled(), Checked);
    EXPECT_EQ(Label->isEnabled(), Checked);
  }
  EXPECT_TRUE(Seen.contains(true) && Seen.contains(false));
  // Filled from settings with the check off: disabled from the start.
  TSettings Settings;
  Settings.EMail().SetSMTPVerifyCertificate(false);
  Form.FillFrom(Settings);
  EXPECT_FALSE(Form.edtSMTPCAFile->isEnabled());
}

// ---- Main window: Enter on a job, mnemonics, the description column

class MainWindowKeys : public ::testing::Test {
protected:
  void SetUp() override {
    Options.SettingsFile = Dir.filePath(QStringLiteral("pallaston.ini"));
    SeedSettingsFile(Options.SettingsFile, [](TSettings& Settings) {
      auto Computer = std::make_unique<TDestination>();
      Computer->SetComputername("nas");
      const TGUID Guid = Computer->GUID();
      Settings.Computerlist().Add(std::move(Computer));
      for (const char* Description : {"Erster Auftrag", "Ein Auftrag mit einer sehr langen Bezeichnung, die nicht in die Spalte passt"}) {
        auto Job = std::make_unique<TCopyFile>();
        Job->SetDescription(Description);
        Job->Filenames().push_back("/srv/vm/disk.img");
        Job->SetDestinationPath("/mnt/nas");
        Job->SetDestinationGUID(Guid);
        Settings.CopyFileList().Add(std::move(Job));
      }
    });
  }
  QTemporaryDir Dir;
  TStartOptions Options;
};

TEST_F(MainWindowKeys, EnterOnAJobRowOpensItForAendern) {
  TScriptedPrompts Prompts;
  TfrmMain Main(Options);
  ShowActive(Main);
  Main.VSTCopyFiles->setFocus();
  Main.VSTCopyFiles->setCurrentIndex(Main.VSTCopyFiles->model()->index(1, 0));
  QString Opened;
  Prompts.Expect(QStringLiteral("frmCopyFile"), [&](QDialog& Dialog) {
    Opened = static_cast<TfrmCopyFile&>(Dialog).edtDescription->text();
    return static_cast<int>(QDialog::Rejected);
  });
  Key(Qt::Key_Return);
  EXPECT_TRUE(Prompts.AllUsed());
  EXPECT_EQ(Opened.toStdString(), Main.Settings().CopyFileList().Items(1)->Description());
}

TEST_F(MainWindowKeys, MenusHaveMnemonicsAndTheDescriptionColumnStaysReadable) {
  TScriptedPrompts Prompts;
  TfrmMain Main(Options);
  ShowActive(Main);
  QStringList Mnemonics;
  for (QAction* Menu : Main.menuBar()->actions())
    Mnemonics << QKeySequence::mnemonic(Menu->text()).toString(QKeySequence::PortableText);
  EXPECT_TRUE(Mnemonics.contains(QStringLiteral("Alt+D"))) << Mnemonics.join(QLatin1Char(' ')).toStdString();
  EXPECT_TRUE(Mnemonics.contains(QStringLiteral("Alt+E"))) << Mnemonics.join(QLatin1Char(' ')).toStdString();

  QHeaderView* Header = Main.VSTCopyFiles->header();
  const int HeaderText = Header->fontMetrics().horizontalAdvance(QStringLiteral("Bezeichnung"));
  EXPECT_EQ(Main.VSTCopyFiles->textElideMode(), Qt::ElideRight);
  // In a narrow window every column keeps its width (the view scrolls sideways), the description
  // column too.
  Main.resize(420, Main.height());
  QApplication::processEvents();
  EXPECT_GT(Header->sectionSize(0), HeaderText);
  for (int i = 1; i < Header->count(); ++i) EXPECT_GE(Header->sectionSize(i), 40) << i;
  // A cut text shows whole as the cell's tooltip; a text that fits shows none.
  auto ToolTipAt = [&](int Row, int Column) {
    QToolTip::hideText();
    EXPECT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 5000));
    const QRect Cell = Main.VSTCopyFiles->visualRect(Main.VSTCopyFiles->model()->index(Row, Column));
    QHelpEvent Help(QEvent::ToolTip, Cell.center(), Main.VSTCopyFiles->viewport()->mapToGlobal(Cell.center()));
    QApplication::sendEvent(Main.VSTCopyFiles->viewport(), &Help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
  };
  EXPECT_EQ(ToolTipAt(1, 0).toStdString(), Main.Settings().CopyFileList().Items(1)->Description());
  EXPECT_EQ(ToolTipAt(1, 1), QString());
  // Wide: the description column takes the room the others leave.
  Main.resize(1400, Main.height());
  QApplication::processEvents();
  int Sum = 0;
  for (int i = 0; i < Header->count(); ++i) Sum += Header->sectionSize(i);
  EXPECT_EQ(Sum, Main.VSTCopyFiles->viewport()->width());
}

}  // namespace
