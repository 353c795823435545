// Renders the main window and every dialog with sample content into PNG files, for the documentation.
// Usage: pallaston-screenshots OUTPUT-FOLDER

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QTreeView>
#include <cstdio>

#include "app/main.h"
#include "app/start_options.h"
#include "app/translations.h"
#include "config/u_settings.h"
#include "dialogs/about.h"
#include "dialogs/computer.h"
#include "dialogs/computers.h"
#include "dialogs/copyfile.h"
#include "dialogs/einstellungen.h"
#include "dialogs/ipaddress_edit.h"
#include "dialogs/quelldatei.h"
#include "dialogs/user_prompts.h"

namespace {

// Runs five rounds of event processing with a 20 ms pause after each, about 100 ms in all, so that
// pending show, layout and paint events are handled before a window is grabbed.
void Settle() {
  for (int i = 0; i < 5; ++i) {
    QApplication::processEvents();
    QThread::msleep(20);
  }
}

// Shows and raises the window, lets it settle, grabs it into Folder/Name.png and hides it again,
// so each shot holds one window. For example, Folder "out" and Name "main" give "out/main.png". It
// prints "wrote" or "FAILED" with the path and returns whether saving worked, which callers fold
// into their overall result.
bool Shoot(QWidget& Window, const QString& Folder, const char* Name) {
  Window.show();
  Window.raise();
  Settle();
  const QString Path = QDir(Folder).filePath(QString::fromLatin1(Name) + QStringLiteral(".png"));
  const bool Saved = Window.grab().save(Path);
  std::printf("%s %s\n", Saved ? "wrote" : "FAILED", Path.toLocal8Bit().constData());
  Window.hide();
  return Saved;
}

// Adds three destinations, then three copy jobs and the mail settings. The computers must be added
// first, because each job looks up its destination's GUID by position in the computer list.
void SampleSettings(TSettings& Settings) {
  struct TComputer {
    const char* Name;
    const char* IP;
    const char* MAC;
    const char* BC;
    int Port;
  } Computers[] = {{"backup-nas", "192.0.2.20", "00-1A-2B-3C-4D-5E", "192.0.2.255", 9},
                   {"archiv", "192.0.2.31", "00-1A-2B-3C-4D-7F", "192.0.2.255", 7},
                   {"offsite-box", "198.51.100.7", "52-54-00-12-34-56", "198.51.100.255", 9}};
  // Each sample becomes a TDestination whose ownership moves into the computer list.
  for (const TComputer& Sample : Computers) {
    auto Computer = std::make_unique<TDestination>();
    Computer->SetComputername(Sample.Name);
    Computer->SetIPAddress(Sample.IP);
    Computer->SetMACAddress(Sample.MAC);
    Computer->SetBCAddress(Sample.BC);
    Computer->SetWOLPort(Sample.Port);
    Settings.Computerlist().Add(std::move(Computer));
  }
  struct TJob {
    const char* Description;
    std::vector<std::string> Files;
    int Computer;
    const char* Path;
    bool WOL, ShutdownFile, Shutdown;
  } Jobs[] = {
      {"Mailserver-VM", {"/var/lib/libvirt/images/mail.qcow2", "/var/lib/libvirt/images/mail-data.qcow2"}, 0,
       "/mnt/backup-nas/vms", true, false, false},
      {"Buchhaltung", {"/srv/vms/buchhaltung/*.vhdx"}, 1, "/mnt/archiv/buchhaltung", true, true, true},
      {"Datenbank", {"/srv/db/pg-main.img", "/srv/db/pg-wal.img", "/srv/db/pg-archive/*.*"}, 2,
       "/mnt/offsite/db", false, true, false},
  };
  // Sample.Computer is a position in the computer list filled above, so only 0, 1 and 2 are
  // meaningful. The job stores that computer's GUID rather than the position.
  for (const TJob& Sample : Jobs) {
    auto Job = std::make_unique<TCopyFile>();
    Job->SetDescription(Sample.Description);
    Job->Filenames() = Sample.Files;
    Job->SetDestinationGUID(Settings.Computerlist().Items(Sample.Computer)->GUID());
    Job->SetDestinationPath(Sample.Path);
    Job->SetWOL(Sample.WOL);
    Job->SetCreateShutdownFile(Sample.ShutdownFile);
    Job->SetShutdownDestination(Sample.Shutdown);
    Settings.CopyFileList().Add(std::move(Job));
  }
  // The mail account is set active and given recipients and a CC entry, so the mail pages of the
  // settings dialog have content to show.
  TEMail& Mail = Settings.EMail();
  Mail.SetOwnName("Pallaston Serverraum");
  Mail.SetOwnEMail("pallaston@example.org");
  Mail.SetSMTPServer("mail.example.org");
  Mail.SetSMTPPort(587);
  Mail.SetSMTPUser("pallaston");
  Mail.SetSMTPPass("nur-ein-beispiel");
  Mail.SetActive(true);
  Mail.Recipients() = {"it@example.org", "chefin@example.org"};
  Mail.CC() = {"bereitschaft@example.org"};
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication Application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Pallaston"));
  InstallGermanTranslations(Application);
  // The argument check comes after QApplication is constructed, because QApplication removes the
  // Qt options it recognises from argc and argv. Exit code 2 means usage, 1 means a failed shot
  // and 0 means every file was written.
  if (argc < 2) {
    std::fprintf(stderr, "usage: pallaston-screenshots OUTPUT-FOLDER\n");
    return 2;
  }
  const QString Folder = QString::fromLocal8Bit(argv[1]);
  // The result of mkpath is not checked. If the folder is missing, the saves report FAILED
  // instead.
  QDir().mkpath(Folder);
  // The settings file and the snapshot state directory live in this temporary directory, which is
  // deleted when main returns.
  QTemporaryDir Work;
  TStartOptions Options;
  Options.SettingsFile = Work.filePath(QStringLiteral("pallaston.ini"));
  {
    // Seed is saved and destroyed inside this block, before TfrmMain is built, so the main window
    // loads the sample data from the file.
    TSettings Seed;
    SampleSettings(Seed);
    Seed.Programm().SetSnapshotStateDir(Work.filePath(QStringLiteral("state")).toStdString());
    Seed.SaveToFile(Options.SettingsFile.toStdString());
  }

  TfrmMain Main(Options);
  Main.show();
  Settle();
  // The button text and the log lines only make the window look like a copy is running; no copy is
  // started. The button text is restored before exit.
  Main.bdgbtnStart->setText(QStringLiteral("Abbrechen"));
  const char* Lines[] = {"WakeUp: backup-nas",
                         "WakeUp: archiv",
                         "Waiting for Ping-Respons...success (PC is starting)",
                         "Waiting for directoryaccees...success (Directory is reachable)",
                         "Create Snapshot successfully",
                         "Copy /var/lib/libvirt/images/mail.qcow2 ==> /mnt/backup-nas/vms/mail.qcow2",
                         "+-- Copy /var/lib/libvirt/images/mail.qcow2 ==> /mnt/backup-nas/vms/mail.qcow2"};
  for (const char* Line : Lines) Main.AddLog(QString::fromLatin1(Line), false);
  Main.AddLog(QStringLiteral("Kopierfortschritt: 63 %"), false);
  // The current file shows 63 of 100 with a remaining-time text, and the overall bar shows job 1
  // of 3.
  Main.ThCopyFileStartProgress(100);
  Main.ThCopyFileUpdateProgress(63, QStringLiteral("2:41 (112,4 MB/s)"));
  Main.pbGesamt->setMaximum(3);
  Main.pbGesamt->setValue(1);
  Main.VSTCopyFiles->setCurrentIndex(Main.VSTCopyFiles->model()->index(0, 0));
  bool Ok = Shoot(Main, Folder, "main");
  // Shoot hid the main window, so it is shown again and stays up while the dialogs are shot.
  Main.show();

  // The computers dialog is pointed at the main window's list before it fills its view, and the
  // first row is selected.
  Main.frmComputers->DestinationList = &Main.Settings().Computerlist();
  Main.frmComputers->FillDestinationList();
  Main.frmComputers->VSTDestination->setCurrentIndex(Main.frmComputers->VSTDestination->model()->index(0, 0));
  Ok &= Shoot(*Main.frmComputers, Folder, "computers");

  TfrmComputer& Computer = *Main.frmComputer;
  Computer.edtComputername->setText(QStringLiteral("backup-nas"));
  Computer.edtIP->SetText(QStringLiteral("192.0.2.20"));
  Computer.edtBC->SetText(QStringLiteral("192.0.2.255"));
  Computer.SetMACText(QStringLiteral("00:1A:2B:3C:4D:5E"));
  Computer.edtWOL->setText(QStringLiteral("9"));
  Ok &= Shoot(Computer, Folder, "computer");

  // The editor is filled by hand from the first job. The destination box lists every computer name
  // in list order, so index 0 matches that job's computer 0.
  TfrmCopyFile& Editor = *Main.frmCopyFile;
  const TCopyFile& Job = *Main.Settings().CopyFileList().Items(0);
  Editor.edtDescription->setText(QString::fromStdString(Job.Description()));
  Editor.lstFilenames->clear();
  for (const std::string& Entry : Job.Filenames()) Editor.lstFilenames->addItem(QString::fromStdString(Entry));
  Editor.cbbDestination->clear();
  for (int i = 0; i < Main.Settings().Computerlist().Count(); ++i)
    Editor.cbbDestination->addItem(QString::fromStdString(Main.Settings().Computerlist().Items(i)->Computername()));
  Editor.cbbDestination->setCurrentIndex(0);
  Editor.edtDestinationPath->setText(QString::fromStdString(Job.DestinationPath()));
  Editor.chkWOL->setChecked(true);
  Ok &= Shoot(Editor, Folder, "copyfile");

  Main.frmQuelldatei->edtSourceFile->setText(QStringLiteral("/srv/vms/buchhaltung/*.vhdx"));
  Ok &= Shoot(*Main.frmQuelldatei, Folder, "quelldatei");

  // One dialog yields four files: each tab page is made current in turn, and its name becomes the
  // file name.
  TfrmEinstellungen& Settings = *Main.frmEinstellungen;
  Settings.FillFrom(Main.Settings());
  const std::pair<QWidget*, const char*> Pages[] = {{Settings.tsProgramm, "settings-programm"},
                                                   {Settings.tsEMailServer, "settings-mailserver"},
                                                   {Settings.tsEMailRecipients, "settings-recipients"},
                                                   {Settings.tsGrenzwerte, "settings-limits"}};
  for (const auto& [Page, Name] : Pages) {
    Settings.pgc1->setCurrentWidget(Page);
    Ok &= Shoot(Settings, Folder, Name);
  }

  // The input box of a new address, shot instead of being shown modally.
  {
    // The override grabs the dialog instead of running it modally, which would block this run, and
    // returns Rejected as if the user had cancelled.
    struct TShooter : TUserPrompts {
      QString Folder;
      bool Ok = false;
      int Exec(QDialog& Dialog) override {
        Ok = Shoot(Dialog, Folder, "inputbox");
        return QDialog::Rejected;
      }
    } Shooter;
    Shooter.Folder = Folder;
    // Shooter is a local object, so it is installed only around the AddAddress call and cleared
    // before the block ends, leaving no pointer to it behind.
    SetUserPrompts(&Shooter);
    Settings.AddAddress(Settings.lstRecipients, QStringLiteral("Neuer E-Mail-Empfänger"));
    SetUserPrompts(nullptr);
    Ok &= Shooter.Ok;
  }

  // The about labels are filled before the shot, like the other dialogs' fields.
  Main.frmAbout->FillLabels();
  Ok &= Shoot(*Main.frmAbout, Folder, "about");
  // The button text is restored and the window hidden. The exit code is 0 only when every Shoot
  // call saved its file.
  Main.bdgbtnStart->setText(QStringLiteral("Start Copy"));
  Main.hide();
  return Ok ? 0 : 1;
}
