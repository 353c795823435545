// The editors change the settings only through their dialogs and write the file only after "Speichern";
// their refusals show the program's own messages.

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>

#include <functional>

#include "app/main.h"
#include "app/start_options.h"
#include "config/inifile.h"
#include "config/u_settings.h"
#include "dialogs/computer.h"
#include "dialogs/computers.h"
#include "dialogs/copyfile.h"
#include "dialogs/einstellungen.h"
#include "dialogs/ipaddress_edit.h"
#include "dialogs/quelldatei.h"
#include "app_fixture.h"
#include "scripted_prompts.h"
#include "support/loop_volume.h"

namespace {

// Returns the whole file, or empty bytes if it cannot be opened. The tests compare these bytes
// before and after a dialog to show that nothing was written.
QByteArray FileBytes(const QString& Path) {
  QFile File(Path);
  return File.open(QIODevice::ReadOnly) ? File.readAll() : QByteArray();
}

// Each test gets its own temporary folder holding a seeded settings file and an empty "vms" folder
// for source entries. QTemporaryDir removes the folder when the fixture is destroyed.
class EditorTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    SettingsPath = Dir.filePath(QStringLiteral("pallaston.ini"));
    Sources = Dir.filePath(QStringLiteral("vms"));
    ASSERT_TRUE(QDir().mkpath(Sources));
    // Seeds the settings file so that the snapshot state and writers folders also lie inside the
    // temporary folder.
    SeedSettingsFile(SettingsPath);
  }

  // Opens a main window on the seeded file, not on the system's settings.
  std::unique_ptr<TfrmMain> OpenMain() {
    TStartOptions Options;
    Options.SettingsFile = SettingsPath;
    return std::make_unique<TfrmMain>(Options);
  }

  // Adds a computer through the list dialog and the computer dialog, closing the list with Button.
  static void AddComputer(TScriptedPrompts& Prompts, TfrmMain& Main, const char* ListButton,
                          const QString& Name = QStringLiteral("nas-keller")) {
    // The inner prompt is registered only once the list dialog is open, so it answers the computer
    // dialog that "Neu" opens inside the list. Name and ListButton are copied into the lambdas.
    Prompts.Expect(QStringLiteral("frmComputers"), [&Prompts, ListButton, Name](QDialog& List) {
      Prompts.Expect(QStringLiteral("frmComputer"), [Name](QDialog& Dialog) {
        auto& Computer = static_cast<TfrmComputer&>(Dialog);
        // These are the defaults that a new computer shows when the dialog opens.
        EXPECT_EQ(Computer.edtIP->Text(), QStringLiteral("0.0.0.0"));
        EXPECT_EQ(Computer.edtBC->Text(), QStringLiteral("0.0.0.255"));
        EXPECT_EQ(Computer.edtWOL->text(), QStringLiteral("7"));
        QTest::keyClicks(Computer.edtComputername, Name);
        Computer.edtIP->SetText(QStringLiteral("127.0.0.1"));
        Computer.edtBC->SetText(QStringLiteral("127.255.255.255"));
        Computer.medtMAC->setFocus();
        Computer.medtMAC->setCursorPosition(0);
        // g, colon and blank are swallowed by the key filter; lower-case hex passes.
        QTest::keyClicks(Computer.medtMAC, QStringLiteral("0g0: 1a2b3c4d5e"));
        Computer.edtWOL->setText(QStringLiteral("9"));
        Computer.bdgbtnSpeichern->click();
        return Computer.result();
      });
      static_cast<TfrmComputers&>(List).bdgbtnNeu->click();
      // The list's closing button is found by its object name, so callers choose between saving
      // and cancelling.
      List.findChild<QPushButton*>(QString::fromLatin1(ListButton))->click();
      return List.result();
    });
    // Opens the computer list. The scripted prompts answer the list and then the computer dialog.
    Main.Zielcomputer1Click();
  }

  QTemporaryDir Dir;
  QString SettingsPath;
  QString Sources;
};

TEST_F(EditorTest, AddingAComputerAndAJobWritesBothSections) {
  TScriptedPrompts Prompts;
  auto Main = OpenMain();
  AddComputer(Prompts, *Main, "bdgbtnSpeichern");
  ASSERT_TRUE(Prompts.AllUsed());
  {
    TIniFile Ini(SettingsPath.toStdString());
    // Computers are stored under "Destinations" with a count and keys suffixed by their index,
    // starting at 0.
    EXPECT_EQ(Ini.ReadInteger("Destinations", "Count", -1), 1);
    EXPECT_EQ(Ini.ReadString("Destinations", "Name0", ""), "nas-keller");
    EXPECT_EQ(Ini.ReadString("Destinations", "IP0", ""), "127.0.0.1");
    EXPECT_EQ(Ini.ReadString("Destinations", "BC0", ""), "127.255.255.255");
    EXPECT_EQ(Ini.ReadString("Destinations", "MAC0", ""), "00-1a-2b-3c-4d-5e");
    EXPECT_EQ(Ini.ReadInteger("Destinations", "Port0", -1), 9);
  }
  const std::string ComputerGUID = TIniFile(SettingsPath.toStdString()).ReadString("Destinations", "GUID0", "");
  // 38 characters is the braced form with dashes, as in the zero GUID expected for the job below.
  EXPECT_EQ(ComputerGUID.size(), 38u);

  const QString Entry = Sources + QStringLiteral("/*.vhdx");
  Prompts.Expect(QStringLiteral("frmCopyFile"), [&](QDialog& Dialog) {
    auto& Editor = static_cast<TfrmCopyFile&>(Dialog);
    // The one computer is offered, but none is preselected, so choosing index 0 below is what sets
    // the job's computer.
    EXPECT_EQ(Editor.cbbDestination->count(), 1);
    EXPECT_EQ(Editor.cbbDestination->currentIndex(), -1);
    // The source dialog opens while the job editor is showing, so its prompt is registered from
    // inside the editor's prompt.
    Prompts.Expect(QStringLiteral("frmQuelldatei"), [&](QDialog& Source) {
      static_cast<TfrmQuelldatei&>(Source).edtSourceFile->setText(Entry);
      static_cast<TfrmQuelldatei&>(Source).bdgbtnOK->click();
      return Source.result();
    });
    Editor.btnSelectFile->click();
    Editor.edtDescription->setText(QStringLiteral("VMs Nacht"));
    Editor.cbbDestination->setCurrentIndex(0);
    Editor.edtDestinationPath->setText(Dir.filePath(QStringLiteral("ziel")));
    Editor.chkWOL->setChecked(true);
    Editor.chkShutdownDestination->setChecked(true);
    Editor.bdgbtnSpeichern->click();
    return Editor.result();
  });
  Main->bdgbtnNeuClick();
  EXPECT_TRUE(Prompts.AllUsed());
  EXPECT_TRUE(Prompts.Messages.isEmpty()) << Prompts.Messages.join('|').toStdString();

  TIniFile Ini(SettingsPath.toStdString());
  EXPECT_EQ(Ini.ReadInteger("Copyfile", "Count", -1), 1);
  EXPECT_EQ(Ini.ReadString("Copyfile", "Description0", ""), "VMs Nacht");
  EXPECT_EQ(Ini.ReadInteger("Copyfile", "Filecount0", -1), 1);
  // File entries are keyed by job index and then file index.
  EXPECT_EQ(Ini.ReadString("Copyfile", "Filename0_0", ""), Entry.toStdString());
  // The job refers to its computer by GUID, not by name.
  EXPECT_EQ(Ini.ReadString("Copyfile", "DestinationGUID0", ""), ComputerGUID);
  EXPECT_EQ(Ini.ReadString("Copyfile", "DestinationPath0", ""), Dir.filePath(QStringLiteral("ziel")).toStdString());
  EXPECT_TRUE(Ini.ReadBool("Copyfile", "WOL0", false));
  // The default passed is true, so a missing key would fail the test just as a wrong value would.
  EXPECT_FALSE(Ini.ReadBool("Copyfile", "Shutdownfile0", true));
  EXPECT_TRUE(Ini.ReadBool("Copyfile", "ShutdownDestination0", false));
  // The job's own GUID is stored as the zero GUID.
  EXPECT_EQ(Ini.ReadString("Copyfile", "GUID0", ""), "{00000000-0000-0000-0000-000000000000}");

  // The job list shows the new job with its computer's name.
  EXPECT_EQ(Main->VSTCopyFiles->model()->rowCount(), 1);
  // Column 2 shows the computer's name, looked up through the stored GUID. Columns 4 and 5 show
  // flags as "X" or empty.
  EXPECT_EQ(Main->VSTCopyFilesGetText(0, 2), QStringLiteral("nas-keller"));
  EXPECT_EQ(Main->VSTCopyFilesGetText(0, 4), QStringLiteral("X"));
  EXPECT_EQ(Main->VSTCopyFilesGetText(0, 5), QString());
}

TEST_F(EditorTest, CancellingLeavesTheFileAlone) {
  TScriptedPrompts Prompts;
  auto Main = OpenMain();
  AddComputer(Prompts, *Main, "bdgbtnSpeichern");
  const QByteArray Before = FileBytes(SettingsPath);
  // A non-empty file ensures that the later equality checks compare real content.
  ASSERT_FALSE(Before.isEmpty());

  // A computer added but the list closed with "Abbrechen": kept in memory, not written.
  AddComputer(Prompts, *Main, "bdgbtnAbbrechen", QStringLiteral("nas-dach"));
  EXPECT_EQ(FileBytes(SettingsPath), Before);
  // The second computer stays in memory even though the file is unchanged.
  EXPECT_EQ(Main->Settings().Computerlist().Count(), 2);

  // The job editor filled in and cancelled.
  Prompts.Expect(QStringLiteral("frmCopyFile"), [](QDialog& Dialog) {
    auto& Editor = static_cast<TfrmCopyFile&>(Dialog);
    Editor.edtDescription->setText(QStringLiteral("verworfen"));
    Editor.bdgbtnAbort->click();
    return Editor.result();
  });
  Main->bdgbtnNeuClick();
  // The cancelled editor adds no job to the in-memory list either.
  EXPECT_EQ(Main->Settings().CopyFileList().Count(), 0);

  // The settings dialog changed and cancelled.
  Prompts.Expect(QStringLiteral("frmEinstellungen"), [](QDialog& Dialog) {
    auto& Settings = static_cast<TfrmEinstellungen&>(Dialog);
    Settings.edtSMTPServer->setText(QStringLiteral("verworfen.example.org"));
    Settings.bdgbtnAbbrechen->click();
    return Settings.result();
  });
  Main->Programmeinstellungen1Click();
  // The cancelled settings dialog leaves the SMTP server at its default.
  EXPECT_EQ(Main->Settings().EMail().SMTPServer(), TEMail::DefaultSMTPServer);
  EXPECT_EQ(FileBytes(SettingsPath), Before);
  EXPECT_TRUE(Prompts.AllUsed());
}

TEST_F(EditorTest, TheEditorRefusesIncompleteJobsAndForeignEntries) {
  // Mounting a second volume needs root, so the test is skipped without it.
  if (!CanMountLoopVolumes()) GTEST_SKIP() << "a second mount point needs root";
  // A tmpfs mounted elsewhere gives a path on another file system, which the editor must refuse as
  // a different drive.
  TLoopVolume Other(TLoopFs::Tmpfs);
  ASSERT_TRUE(Other.Ok()) << Other.Error();
  TScriptedPrompts Prompts;
  auto Main = OpenMain();
  AddComputer(Prompts, *Main, "bdgbtnSpeichern");
  const QByteArray Before = FileBytes(SettingsPath);

  // Every opening of the source dialog is expected to show an empty field. Confirm chooses between
  // OK and cancel.
  auto AddEntry = [&Prompts](TfrmCopyFile& Editor, const QString& Text, bool Confirm = true) {
    Prompts.Expect(QStringLiteral("frmQuelldatei"), [Text, Confirm](QDialog& Source) {
      auto& Dialog = static_cast<TfrmQuelldatei&>(Source);
      EXPECT_TRUE(Dialog.edtSourceFile->text().isEmpty());
      Dialog.edtSourceFile->setText(Text);
      (Confirm ? Dialog.bdgbtnOK : Dialog.bdgbtnAbort)->click();
      return Dialog.result();
    });
    Editor.btnSelectFile->click();
  };

  Prompts.Expect(QStringLiteral("frmCopyFile"), [&](QDialog& Dialog) {
    auto& Editor = static_cast<TfrmCopyFile&>(Dialog);
    // Each refusal message appends the names of the missing fields to this prefix.
    const QString Incomplete =
        QStringLiteral("Ohne Bezeichnung, Zu kopierende Dateien, Zielcomputer und Zielpfad kann der Auftrag nicht "
                       "gespeichert werden.\n\nEs fehlt: ");
    // Path, computer and description but no source entry.
    Editor.edtDescription->setText(QStringLiteral(" "));
    Editor.cbbDestination->setCurrentIndex(0);
    Editor.edtDestinationPath->setText(QStringLiteral("/srv/ziel"));
    Editor.bdgbtnSpeichern->click();
    EXPECT_EQ(Editor.result(), QDialog::Rejected);
    EXPECT_EQ(Prompts.Messages.value(0), Incomplete + QStringLiteral("Zu kopierende Dateien"));

    AddEntry(Editor, Sources + QStringLiteral("/vm1.vhdx"));
    // A relative entry is refused with the UNC message.
    AddEntry(Editor, QStringLiteral("vms/relative.vhdx"));
    EXPECT_EQ(Prompts.Messages.value(1), QStringLiteral("Sie dürfen keinen UNC-Pfad verwenden."));
    AddEntry(Editor, QString::fromStdString(Other.Path("vm2.vhdx")));
    EXPECT_EQ(Prompts.Messages.value(2),
              QStringLiteral("Alle Dateien eines Kopiervorgangs müssen auf dem gleichen Laufwerk liegen."));
    // The empty entry and the cancelled one add nothing and show no message. That leaves three
    // messages and two entries: "vm1.vhdx" and "*.vhd".
    AddEntry(Editor, QString());                                  // empty: nothing, silently
    AddEntry(Editor, Sources + QStringLiteral("/x.vhdx"), false);  // cancelled: nothing
    AddEntry(Editor, Sources + QStringLiteral("/*.vhd"));
    EXPECT_EQ(Prompts.Messages.size(), 3);
    EXPECT_EQ(Editor.lstFilenames->count(), 2);

    // The entry the user marks and removes goes; without a selection "-" does nothing.
    Editor.lstFilenames->setCurrentRow(1);
    Editor.btnRemove->click();
    Editor.lstFilenames->clearSelection();
    Editor.btnRemove->click();
    EXPECT_EQ(Editor.lstFilenames->count(), 1);

    // Without a computer the job is still incomplete.
    Editor.cbbDestination->setCurrentIndex(-1);
    Editor.bdgbtnSpeichern->click();
    EXPECT_EQ(Prompts.Messages.value(3), Incomplete + QStringLiteral("Zielcomputer"));
    EXPECT_EQ(Editor.result(), QDialog::Rejected);
    // Leaving with cancel must also leave the file as it was, which is checked after the editor
    // closes.
    Editor.bdgbtnAbort->click();
    return Editor.result();
  });
  Main->bdgbtnNeuClick();
  EXPECT_TRUE(Prompts.AllUsed());
  EXPECT_EQ(FileBytes(SettingsPath), Before);
}

TEST_F(EditorTest, WithoutAComputerNoJobCanBeAdded) {
  TScriptedPrompts Prompts;
  auto Main = OpenMain();
  const QByteArray Before = FileBytes(SettingsPath);
  Main->bdgbtnNeuClick();
  ASSERT_EQ(Prompts.Messages.size(), 1);
  // Only the start of the message is compared.
  EXPECT_TRUE(Prompts.Messages[0].startsWith(QStringLiteral("Erstellen sie zuerst einen Zielcomputer (über Eisntellungen)")));
  EXPECT_EQ(FileBytes(SettingsPath), Before);
}

// ---- Computers that jobs use, and names that two computers would share

class ComputersInUseTest : public EditorTest {
protected:
  // Reseeds the file that the base fixture wrote, replacing it with two computers and two jobs
  // that both use "nas".
  void SetUp() override {
    EditorTest::SetUp();
    // "nas" receives two jobs, "frei" none.
    SeedSettingsFile(SettingsPath, [this](TSettings& Settings) {
      for (const char* Name : {"nas", "frei"}) {
        auto Computer = std::make_unique<TDestination>();
        Computer->SetComputername(Name);
        Settings.Computerlist().Add(std::move(Computer));
      }
      // NasGuid is taken after the computer has been added to the list and is used as each job's
      // destination.
      NasGuid = Settings.Computerlist().Items(0)->GUID();
      for (const char* Description : {"VMs Nacht", "Datenbank"}) {
        auto Job = std::make_unique<TCopyFile>();
        Job->SetDescription(Description);
        Job->Filenames() = {(Sources + QStringLiteral("/a.img")).toStdString()};
        Job->SetDestinationGUID(NasGuid);
        Job->SetDestinationPath(Dir.filePath(QStringLiteral("ziel")).toStdString());
        Settings.CopyFileList().Add(std::move(Job));
      }
    });
  }

  // Opens the list, deletes the computer in Row (answering the question with Answer when one comes) and
  // leaves the list with ListButton. Returns the question's text, empty when none was asked.
  QString DeleteComputer(TScriptedPrompts& Prompts, TfrmMain& Main, int Row, QMessageBox::StandardButton Answer,
                         const char* ListButton, const std::function<void()>& AfterList = nullptr) {
    // Asked stays empty unless the in-use question is shown.
    QString Asked;
    bool Deleted = false;
    Prompts.Expect(QStringLiteral("frmComputers"), [&](QDialog& Dialog) {
      auto& List = static_cast<TfrmComputers&>(Dialog);
      List.FillDestinationList();
      const int Before = Main.Settings().Computerlist().Count();
      List.VSTDestination->setCurrentIndex(List.VSTDestination->model()->index(Row, 0));
      // Only row 0, "nas", is used by jobs, so the answer to the question is scripted only for
      // that row.
      if (Row == 0)
        Prompts.Expect(QStringLiteral("DeleteComputerInUse"), [&](QDialog& Box) {
          Asked = static_cast<QMessageBox&>(Box).text();
          return int(Answer);
        });
      List.bdgbtnLoeschen->click();
      // A deletion is detected by the count dropping by exactly one.
      Deleted = Main.Settings().Computerlist().Count() == Before - 1;
      List.findChild<QPushButton*>(QString::fromLatin1(ListButton))->click();
      // AfterList runs after the list's button has been pressed, so prompts it registers answer
      // dialogs that come up after the list has closed.
      if (AfterList) AfterList();
      return List.result();
    });
    Main.Zielcomputer1Click();
    // The computer is expected to go unless it was "nas" and the answer was something other than
    // Yes.
    EXPECT_EQ(Deleted, Row != 0 || Answer == QMessageBox::Yes);
    return Asked;
  }

  // Filled in by SetUp with the GUID of "nas", which both seeded jobs use.
  TGUID NasGuid{};
};

TEST_F(ComputersInUseTest, DeletingAComputerThatJobsUseAsksAndAbbrechenBringsItBack) {
  TScriptedPrompts Prompts;
  auto Main = OpenMain();
  const QByteArray Before = FileBytes(SettingsPath);
  const QString Question = QStringLiteral(
      "Der Zielcomputer \"nas\" wird von den Aufträgen \"VMs Nacht\", \"Datenbank\" verwendet. Ohne ihn schlagen "
      "diese Aufträge bei jedem Lauf fehl, bis ihnen über \"Ändern\" ein anderer Zielcomputer zugewiesen ist. Soll "
      "er trotzdem gelöscht werden?");

  // "Nicht löschen": the computer stays.
  EXPECT_EQ(DeleteComputer(Prompts, *Main, 0, QMessageBox::No, "bdgbtnAbbrechen"), Question);
  // Deleted after the question, but the list left with "Abbrechen": the computer is back in its row, and the
  // next save of another dialog writes it.
  EXPECT_EQ(DeleteComputer(Prompts, *Main, 0, QMessageBox::Yes, "bdgbtnAbbrechen"), Question);
  // After "Abbrechen" the computer is back at index 0 with the same GUID, and the job again shows
  // "nas".
  ASSERT_EQ(Main->Settings().Computerlist().Count(), 2);
  EXPECT_EQ(Main->Settings().Computerlist().Items(0)->GUID(), NasGuid);
  EXPECT_EQ(Main->VSTCopyFilesGetText(0, 2), QStringLiteral("nas"));
  EXPECT_EQ(FileBytes(SettingsPath), Before);
  // Saving the settings dialog writes the whole settings, including the computer restored in
  // memory.
  Prompts.Expect(QStringLiteral("frmEinstellungen"), [](QDialog& Dialog) {
    static_cast<TfrmEinstellungen&>(Dialog).bdgbtnSpeichern->click();
    return Dialog.result();
  });
  Main->Programmeinstellungen1Click();
  {
    TIniFile Ini(SettingsPath.toStdString());
    EXPECT_EQ(Ini.ReadInteger("Destinations", "Count", -1), 2);
    EXPECT_EQ(Ini.ReadString("Destinations", "GUID0", ""), GUIDToString(NasGuid));
  }
  // A computer that no job uses goes without a question.
  EXPECT_EQ(DeleteComputer(Prompts, *Main, 1, QMessageBox::NoButton, "bdgbtnSpeichern"), QString());
  EXPECT_TRUE(Prompts.AllUsed());
  // The two questions, and no message about jobs without their computer.
  EXPECT_EQ(Prompts.Messages, QStringList({Question, Question}));
  // Only "frei" was removed from the file.
  EXPECT_EQ(TIniFile(SettingsPath.toStdString()).ReadInteger("Destinations", "Count", -1), 1);
}

TEST_F(ComputersInUseTest, ASaveThatLeavesJobsWithoutTheirComputerSaysSoFirst) {
  TScriptedPrompts Prompts;
  auto Main = OpenMain();
  const QString Warning = QStringLiteral("Die Aufträge \"VMs Nacht\", \"Datenbank\" haben keinen Zielcomputer und "
                                         "schlagen bei jedem Lauf fehl. Weisen sie ihnen über \"Ändern\" einen "
                                         "Zielcomputer zu.");
  // The message box comes before the file is written.
  const QByteArray Before = FileBytes(SettingsPath);
  QByteArray FileWhenWarned;
  // The warning box's prompt copies the file while the box is showing. That copy must still match
  // the file before the save.
  EXPECT_FALSE(DeleteComputer(Prompts, *Main, 0, QMessageBox::Yes, "bdgbtnSpeichern", [&] {
                 Prompts.Expect(QStringLiteral("MessageBox"), [&](QDialog&) {
                   FileWhenWarned = FileBytes(SettingsPath);
                   return int(QMessageBox::Ok);
                 });
               }).isEmpty());
  // The messages are the in-use question first and then the warning.
  ASSERT_EQ(Prompts.Messages.size(), 2);
  EXPECT_EQ(Prompts.Messages[1], Warning);
  EXPECT_EQ(FileWhenWarned, Before);
  {
    TIniFile Ini(SettingsPath.toStdString());
    // Only "frei" remains in the file, now at index 0.
    EXPECT_EQ(Ini.ReadInteger("Destinations", "Count", -1), 1);
    EXPECT_EQ(Ini.ReadString("Destinations", "Name0", ""), "frei");
  }
  // The jobs now show no computer name.
  EXPECT_EQ(Main->VSTCopyFilesGetText(0, 2), QString());
  // Every later save says it again, until the jobs have a computer.
  Prompts.Expect(QStringLiteral("frmEinstellungen"), [](QDialog& Dialog) {
    static_cast<TfrmEinstellungen&>(Dialog).bdgbtnSpeichern->click();
    return Dialog.result();
  });
  Main->Programmeinstellungen1Click();
  ASSERT_EQ(Prompts.Messages.size(), 3);
  // Saving the settings dialog repeats the warning, because the jobs still have no computer.
  EXPECT_EQ(Prompts.Messages[2], Warning);
  EXPECT_TRUE(Prompts.AllUsed());
}

TEST_F(ComputersInUseTest, ANameThatAnotherComputerHasIsRefusedInAnyLetterCase) {
  TScriptedPrompts Prompts;
  auto Main = OpenMain();
  const QByteArray Before = FileBytes(SettingsPath);
  const struct {
    const char* Button;  // "Hinzufügen" or "Ändern" of the second computer
    const char* Typed;
    bool Refused;
  } Cases[] = {
      {"bdgbtnNeu", "nas", true},
      {"bdgbtnNeu", "NAS", true},
      {"bdgbtnAendern", "Nas", true},
      {"bdgbtnAendern", "FREI", false},  // its own name in another case
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Button) + " " + C.Typed);
    Prompts.Messages.clear();
    // Stays at -1 if the computer dialog is never shown, which AllUsed would also catch.
    int Saved = -1;
    Prompts.Expect(QStringLiteral("frmComputers"), [&](QDialog& Dialog) {
      auto& List = static_cast<TfrmComputers&>(Dialog);
      List.FillDestinationList();
      List.VSTDestination->setCurrentIndex(List.VSTDestination->model()->index(1, 0));
      Prompts.Expect(QStringLiteral("frmComputer"), [&](QDialog& Form) {
        auto& Computer = static_cast<TfrmComputer&>(Form);
        Computer.edtComputername->clear();
        QTest::keyClicks(Computer.edtComputername, QString::fromLatin1(C.Typed));
        // A valid MAC leaves the name as the only possible reason for a refusal.
        Computer.SetMACText(QStringLiteral("00:1a:2b:3c:4d:5e"));
        Computer.bdgbtnSpeichern->click();
        Saved = Computer.result();
        return Saved;
      });
      List.findChild<QPushButton*>(QString::fromLatin1(C.Button))->click();
      // The list is saved in every case, so each round writes the file.
      List.bdgbtnSpeichern->click();
      return List.result();
    });
    Main->Zielcomputer1Click();
    ASSERT_TRUE(Prompts.AllUsed());
    EXPECT_EQ(Saved, C.Refused ? int(QDialog::Rejected) : int(QDialog::Accepted));
    // A refused "Neu" adds no computer, and a refused "Ändern" changes none, so the count stays 2.
    EXPECT_EQ(Main->Settings().Computerlist().Count(), 2);
    if (C.Refused) {
      ASSERT_EQ(Prompts.Messages.size(), 1);
      EXPECT_EQ(Prompts.Messages[0], QStringLiteral("Es gibt bereits einen Zielcomputer \"nas\". Jeder Zielcomputer "
                                                    "braucht einen eigenen Namen, auch ohne Beachtung der Groß- und "
                                                    "Kleinschreibung."));
      EXPECT_EQ(Main->Settings().Computerlist().Items(1)->Computername(), "frei");
    } else {
      EXPECT_TRUE(Prompts.Messages.isEmpty()) << Prompts.Messages.join('|').toStdString();
      EXPECT_EQ(Main->Settings().Computerlist().Items(1)->Computername(), "FREI");
    }
  }
  // The list saves changed the file. It ends with "nas" unchanged and the accepted "FREI".
  EXPECT_NE(FileBytes(SettingsPath), Before);
  TIniFile Ini(SettingsPath.toStdString());
  EXPECT_EQ(Ini.ReadString("Destinations", "Name0", ""), "nas");
  EXPECT_EQ(Ini.ReadString("Destinations", "Name1", ""), "FREI");
}

// A file written by hand may still give two computers one name: the job editor stores the computer of
// the chosen row, and shows a job's own computer when it opens.
TEST_F(ComputersInUseTest, TheJobEditorStoresTheChosenRowNotTheFirstComputerOfThatName) {
  // Reseeds the file with two computers whose names differ only in case. The job points to the
  // second one.
  SeedSettingsFile(SettingsPath, [this](TSettings& Settings) {
    for (const char* Name : {"nas", "NAS"}) {
      auto Computer = std::make_unique<TDestination>();
      Computer->SetComputername(Name);
      Settings.Computerlist().Add(std::move(Computer));
    }
    auto Job = std::make_unique<TCopyFile>();
    Job->SetDescription("VMs Nacht");
    Job->Filenames() = {(Sources + QStringLiteral("/a.img")).toStdString()};
    Job->SetDestinationGUID(Settings.Computerlist().Items(1)->GUID());
    Job->SetDestinationPath(Dir.filePath(QStringLiteral("ziel")).toStdString());
    Settings.CopyFileList().Add(std::move(Job));
  });
  TScriptedPrompts Prompts;
  auto Main = OpenMain();
  const TGUID Second = Main->Settings().Computerlist().Items(1)->GUID();
  int Shown = -1;
  Prompts.Expect(QStringLiteral("frmCopyFile"), [&](QDialog& Dialog) {
    auto& Editor = static_cast<TfrmCopyFile&>(Dialog);
    // The editor's first shown choice is read before saving, so any index it sets on opening is
    // what gets checked.
    Shown = Editor.cbbDestination->currentIndex();
    Editor.bdgbtnSpeichern->click();
    return Editor.result();
  });
  // The job list is filled and row 0 focused, because "Ändern" edits the focused job.
  Main->FillCopyFileList();
  Main->VSTCopyFiles->setCurrentIndex(Main->VSTCopyFiles->model()->index(0, 0));
  Main->bdgbtnAendernClick();
  EXPECT_TRUE(Prompts.AllUsed());
  // The editor opened on row 1, and saving kept the second computer's GUID rather than the first
  // one with the same name.
  EXPECT_EQ(Shown, 1);
  EXPECT_EQ(TIniFile(SettingsPath.toStdString()).ReadString("Copyfile", "DestinationGUID0", ""), GUIDToString(Second));
}

}  // namespace
