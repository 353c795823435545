/*
 * Shows the program, mail, recipient, threshold and retention settings on five tabs of one dialog.
 * FillFrom copies a TSettings into the controls and WriteTo copies the controls back into one. The
 * controls are the dialog's only copy of the settings. bdgbtnSpeichernClick accepts only after
 * every numeric field has passed FieldToInt, so WriteTo's FieldToInt calls see text that has
 * already been parsed once. The test mail runs through TBackgroundWork on copies of the field
 * values, and the button stays disabled until it ends. Recipient entries, whether added or edited,
 * are taken only if they contain "@".
 */
#include "dialogs/einstellungen.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProxyStyle>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "config/u_settings.h"
#include "dialogs/background_work.h"
#include "dialogs/field_to_int.h"
#include "dialogs/pickers.h"
#include "dialogs/user_prompts.h"
#include "remote/u_shutdown.h"
#include "report/u_mail.h"

namespace {

// Parallel to the items of cbbCopyBufferSize: combo index 2 ("16 Kb") stands for 16384 bytes.
// FillFrom and WriteTo both use the count 6, so both lists must keep six entries in the same
// order.
const int BufferSizes[] = {4096, 8192, 16384, 32768, 65536, 131072};
// These names are shown as they are and written back as the combo's text, so the spelling here is
// what gets saved.
const char* const SnapshotProviders[] = {"auto", "btrfs", "reflink", "libvirt", "none"};

// The combo index is cast to TEMailPriority and back, so this order has to follow that enum's
// values.
QStringList PriorityNames() {
  return {QStringLiteral("Höchste"), QStringLiteral("Hoch"), QStringLiteral("Normal"), QStringLiteral("Niedrig"),
          QStringLiteral("Niedrigste")};
}

// The list's texts, in display order; an empty list gives an empty vector.
std::vector<std::string> Entries(const QListWidget* List) {
  std::vector<std::string> Result;
  for (int i = 0; i < List->count(); ++i) Result.push_back(List->item(i)->text().toStdString());
  return Result;
}

// Replaces the list's entire contents, so a second fill does not append to the first.
void SetEntries(QListWidget* List, const std::vector<std::string>& Values) {
  List->clear();
  for (const std::string& Value : Values) List->addItem(QString::fromStdString(Value));
}

QString Str(const std::string& Value) { return QString::fromStdString(Value); }

// A password field shows "*" for every character, whatever the platform's style would draw.
class TStarPasswordStyle : public QProxyStyle {
public:
  int styleHint(StyleHint Hint, const QStyleOption* Option, const QWidget* Widget,
                QStyleHintReturn* Return) const override {
    // The style hint is returned as the character code of '*'; every other hint goes to the base
    // style.
    if (Hint == SH_LineEdit_PasswordCharacter) return '*';
    return QProxyStyle::styleHint(Hint, Option, Widget, Return);
  }
};

}  // namespace

TfrmEinstellungen::TfrmEinstellungen(QWidget* Parent) : QDialog(Parent) {
  setObjectName(QStringLiteral("frmEinstellungen"));
  setWindowTitle(QStringLiteral("Einstellungen"));
  resize(600, 500);

  // Generic, so each call returns the same widget type it was given and the result can be used
  // directly.
  auto Named = [](auto* Widget, const char* Name) {
    Widget->setObjectName(QString::fromLatin1(Name));
    return Widget;
  };
  // The pattern allows only digits, and also an empty field, so no sign, blank or separator can be
  // typed. The validator is parented to its field and goes away with it. Ranges are left to
  // FieldToInt.
  auto DigitsOnly = [this, &Named](const char* Name) {
    auto* Edit = Named(new QLineEdit(this), Name);
    Edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), Edit));
    Edit->setMaximumWidth(90);
    return Edit;
  };
  // Returns a layout that no widget owns yet; the form row it is added to takes it.
  auto WithUnit = [this](QWidget* Field, const QString& Unit) {
    auto* Row = new QHBoxLayout;
    Row->addWidget(Field);
    Row->addWidget(new QLabel(Unit, this));
    Row->addStretch(1);
    return Row;
  };
  auto SmallButton = [this, &Named](const char* Name, const QString& Caption) {
    auto* Button = Named(new QPushButton(Caption, this), Name);
    Button->setFixedSize(26, 24);
    Button->setAutoDefault(false);
    return Button;
  };
  // The field gets stretch 1, so only the field widens and the button keeps its fixed size.
  auto WithButton = [](QWidget* Field, QPushButton* Button) {
    auto* Row = new QHBoxLayout;
    Row->addWidget(Field, 1);
    Row->addWidget(Button);
    return Row;
  };

  pgc1 = Named(new QTabWidget(this), "pgc1");

  // Page "Programm"
  tsProgramm = Named(new QWidget, "tsProgramm");
  // The controls are created with the dialog as parent; adding them to a page's form layout moves
  // them onto that page.
  cbbCopyBufferSize = Named(new QComboBox(this), "cbbCopyBufferSize");
  cbbCopyBufferSize->addItems({QStringLiteral("4 Kb"), QStringLiteral("8 Kb"), QStringLiteral("16 Kb"),
                               QStringLiteral("32 Kb"), QStringLiteral("64 Kb"), QStringLiteral("128 Kb")});
  // No size is selected until FillFrom finds a match. If none matches, WriteTo falls back to 4096.
  cbbCopyBufferSize->setCurrentIndex(-1);
  edtTimeOutWOL = DigitsOnly("edtTimeOutWOL");
  edtTimeOutStartUp = DigitsOnly("edtTimeOutStartUp");
  cbbLanguage = Named(new QComboBox(this), "cbbLanguage");
  cbbLanguage->addItems({QStringLiteral("Deutsch"), QStringLiteral("English")});
  chkSaveLog = Named(new QCheckBox(QStringLiteral("Log-Datei im Programmverzeichnis speichern"), this), "chkSaveLog");
  chkAllowLocalTarget = Named(
      new QCheckBox(QStringLiteral("Zielverzeichnis auf der lokalen Systemplatte erlauben"), this), "chkAllowLocalTarget");
  cbbSnapshotProvider = Named(new QComboBox(this), "cbbSnapshotProvider");
  // The fixed provider names come first; FillFrom may append an unknown one from the settings.
  for (const char* Provider : SnapshotProviders) cbbSnapshotProvider->addItem(QString::fromLatin1(Provider));
  cbbSnapshotProvider->setToolTip(QStringLiteral(
      "auto: btrfs-Snapshot oder Reflink-Kopien, was das Dateisystem kann; none: liest die laufenden Dateien"));
  edtWritersDir = Named(new QLineEdit(this), "edtWritersDir");
  btnSelectWritersDir = SmallButton("btnSelectWritersDir", QString());
  btnSelectWritersDir->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
  edtSnapshotStateDir = Named(new QLineEdit(this), "edtSnapshotStateDir");
  btnSelectSnapshotStateDir = SmallButton("btnSelectSnapshotStateDir", QString());
  btnSelectSnapshotStateDir->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
  edtShutdownCommand = Named(new QLineEdit(this), "edtShutdownCommand");
  // The whole default command is readable without scrolling through the field.
  edtShutdownCommand->setMinimumWidth(
      edtShutdownCommand->fontMetrics().horizontalAdvance(QString::fromUtf8(DefaultShutdownCommand)) + 16);
  edtShutdownCommand->setToolTip(QStringLiteral(
      "Befehl zum Herunterfahren eines Zielcomputers, ohne Shell ausgeführt. Platzhalter: {machine}, {message}, "
      "{timeout}, {force}, {reboot}"));
  {
    auto* Form = new QFormLayout(tsProgramm);
    Form->addRow(QStringLiteral("Puffergröße für Kopiervorgang"), cbbCopyBufferSize);
    Form->addRow(QStringLiteral("Timeout für WOL"), WithUnit(edtTimeOutWOL, QStringLiteral("Sekunden")));
    Form->addRow(QStringLiteral("Timeout bis Filezugriff"), WithUnit(edtTimeOutStartUp, QStringLiteral("Sekunden")));
    Form->addRow(QStringLiteral("Sprache/Language"), cbbLanguage);
    Form->addRow(QString(), chkSaveLog);
    Form->addRow(QString(), chkAllowLocalTarget);
    Form->addRow(QStringLiteral("Snapshot-Verfahren"), cbbSnapshotProvider);
    Form->addRow(QStringLiteral("Writer-Verzeichnis"), WithButton(edtWritersDir, btnSelectWritersDir));
    Form->addRow(QStringLiteral("Snapshot-Statusverzeichnis"),
                 WithButton(edtSnapshotStateDir, btnSelectSnapshotStateDir));
    Form->addRow(QStringLiteral("Shutdown-Befehl"), edtShutdownCommand);
  }
  pgc1->addTab(tsProgramm, QStringLiteral("Programm"));

  // Page "E-Mail-Server"
  tsEMailServer = Named(new QWidget, "tsEMailServer");
  edtOwnName = Named(new QLineEdit(this), "edtOwnName");
  edtOwnEMail = Named(new QLineEdit(this), "edtOwnEMail");
  edtSuccessSubject = Named(new QLineEdit(this), "edtSuccessSubject");
  cbbSuccessPriority = Named(new QComboBox(this), "cbbSuccessPriority");
  cbbSuccessPriority->addItems(PriorityNames());
  edtFailedSubject = Named(new QLineEdit(this), "edtFailedSubject");
  cbbFailedPriority = Named(new QComboBox(this), "cbbFailedPriority");
  cbbFailedPriority->addItems(PriorityNames());
  edtSMTPServer = Named(new QLineEdit(this), "edtSMTPServer");
  edtSMTPPort = DigitsOnly("edtSMTPPort");
  edtSMTPUser = Named(new QLineEdit(this), "edtSMTPUser");
  edtSMTPPass = Named(new QLineEdit(this), "edtSMTPPass");
  edtSMTPPass->setEchoMode(QLineEdit::Password);
  {
    // setStyle does not take ownership of the style, so the field is made its parent and it goes
    // away with the field.
    auto* Star = new TStarPasswordStyle;
    Star->setParent(edtSMTPPass);
    edtSMTPPass->setStyle(Star);
  }
  chkSMTPVerifyCertificate =
      Named(new QCheckBox(QStringLiteral("Zertifikat des Servers prüfen"), this), "chkSMTPVerifyCertificate");
  chkSMTPRequireTLS = Named(
      new QCheckBox(QStringLiteral("Mit Benutzername oder Passwort nur verschlüsselt senden (TLS)"), this),
      "chkSMTPRequireTLS");
  edtSMTPCAFile = Named(new QLineEdit(this), "edtSMTPCAFile");
  edtSMTPCAFile->setPlaceholderText(QStringLiteral("Zertifikate des Systems"));
  btnSelectSMTPCAFile = SmallButton("btnSelectSMTPCAFile", QString());
  btnSelectSMTPCAFile->setIcon(style()->standardIcon(QStyle::SP_DialogOpenButton));
  chkEmailActive = Named(new QCheckBox(QStringLiteral("Aktiv"), this), "chkEmailActive");
  bdgbtnSendTestEmail = Named(new QPushButton(QStringLiteral("E-Mail versand testen"), this), "bdgbtnSendTestEmail");
  bdgbtnSendTestEmail->setAutoDefault(false);
  bdgbtnSendTestEmail->setMinimumHeight(39);
  {
    auto* Form = new QFormLayout(tsEMailServer);
    Form->addRow(QStringLiteral("Ansendername"), edtOwnName);
    Form->addRow(QStringLiteral("Absender-EMail-Adresse"), edtOwnEMail);
    Form->addRow(QStringLiteral("Betreff bei Erfolg"), edtSuccessSubject);
    Form->addRow(QStringLiteral("Priorität"), cbbSuccessPriority);
    Form->addRow(QStringLiteral("Betreff bei Fehler"), edtFailedSubject);
    Form->addRow(QStringLiteral("Priorität"), cbbFailedPriority);
    Form->addRow(QStringLiteral("SMTP-Server (DNS oder IP)"), edtSMTPServer);
    Form->addRow(QStringLiteral("SMTP-Port"), edtSMTPPort);
    Form->addRow(QStringLiteral("SMTP-Username"), edtSMTPUser);
    Form->addRow(QStringLiteral("SMTP-Passwort"), edtSMTPPass);
    Form->addRow(QString(), chkSMTPVerifyCertificate);
    // Kept as a member so that UpdateCAFileEnabled can grey out the caption together with its
    // field and button.
    FlblSMTPCAFile = Named(new QLabel(QStringLiteral("CA-Datei"), this), "lblSMTPCAFile");
    Form->addRow(FlblSMTPCAFile, WithButton(edtSMTPCAFile, btnSelectSMTPCAFile));
    Form->addRow(QString(), chkSMTPRequireTLS);
    auto* Bottom = new QHBoxLayout;
    Bottom->addWidget(chkEmailActive);
    Bottom->addStretch(1);
    Bottom->addWidget(bdgbtnSendTestEmail);
    Form->addRow(Bottom);
  }
  pgc1->addTab(tsEMailServer, QStringLiteral("E-Mail-Server"));

  // Page "E-Mail-Empfänger"
  tsEMailRecipients = Named(new QWidget, "tsEMailRecipients");
  {
    auto* Grid = new QGridLayout(tsEMailRecipients);
    int Row = 0;
    // Each call takes two grid rows, the caption and then the list with its + and - stack, so Row
    // grows by 2. The new widgets are handed out through the reference parameters.
    auto AddList = [&](const QString& Label, const char* ListName, const char* AddName, const char* DelName,
                       QListWidget*& List, QPushButton*& Add, QPushButton*& Del) {
      List = Named(new QListWidget(this), ListName);
      Add = SmallButton(AddName, QStringLiteral("+"));
      Del = SmallButton(DelName, QStringLiteral("-"));
      Grid->addWidget(new QLabel(Label, this), Row++, 0);
      Grid->addWidget(List, Row, 0);
      auto* Buttons = new QVBoxLayout;
      Buttons->addWidget(Add);
      Buttons->addWidget(Del);
      Buttons->addStretch(1);
      Grid->addLayout(Buttons, Row++, 1);
    };
    AddList(QStringLiteral("Empfänger"), "lstRecipients", "btnAddRecipient", "btnDelRecipient", lstRecipients,
            btnAddRecipient, btnDelRecipient);
    AddList(QStringLiteral("CC"), "lstCC", "btnAddCC", "btnDelCC", lstCC, btnAddCC, btnDelCC);
    AddList(QStringLiteral("BCC"), "lstBCC", "btnAddBCC", "btnDelBCC", lstBCC, btnAddBCC, btnDelBCC);
  }
  pgc1->addTab(tsEMailRecipients, QStringLiteral("E-Mail-Empfänger"));

  // Page "Grenzwerte"
  tsGrenzwerte = Named(new QWidget, "tsGrenzwerte");
  lblGrenzwerte = Named(
      new QLabel(QStringLiteral("Hier legen sie die Grenzwerte für den minimal zulässigen freien Festplattenplatz "
                                "fest, der auf dem Quell- oder Zielcomputer vorhanden sein muss. Wird dieser "
                                "Grenzwert unterschritten, wird das in der Mail gekennzeichnet."),
                 this),
      "lblGrenzwerte");
  lblGrenzwerte->setWordWrap(true);
  edtGWSource = DigitsOnly("edtGWSource");
  edtGWDestination = DigitsOnly("edtGWDestination");
  {
    auto* Layout = new QVBoxLayout(tsGrenzwerte);
    Layout->addWidget(lblGrenzwerte);
    auto* Form = new QFormLayout;
    Form->addRow(QStringLiteral("Grenzwert Quellcomputer"), WithUnit(edtGWSource, QStringLiteral("Gigabyte")));
    Form->addRow(QStringLiteral("Grenzwert Zielcomputer"), WithUnit(edtGWDestination, QStringLiteral("Gigabyte")));
    Layout->addLayout(Form);
    Layout->addStretch(1);
  }
  pgc1->addTab(tsGrenzwerte, QStringLiteral("Grenzwerte"));

  // Page "Aufbewahrung"
  tsAufbewahrung = Named(new QWidget, "tsAufbewahrung");
  edtKeepLast = DigitsOnly("edtKeepLast");
  edtKeepDaily = DigitsOnly("edtKeepDaily");
  edtKeepWeekly = DigitsOnly("edtKeepWeekly");
  edtKeepMonthly = DigitsOnly("edtKeepMonthly");
  edtKeepYearly = DigitsOnly("edtKeepYearly");
  chkVerifyAfterCopy = Named(
      new QCheckBox(QStringLiteral("Neue Kopie vor dem Ersetzen der alten vom Ziel zurücklesen und prüfen"), this),
      "chkVerifyAfterCopy");
  // Digits only, like the other counts; the tooltip gives 0 as the value that turns read-back off.
  edtReadBackDays = DigitsOnly("edtReadBackDays");
  edtReadBackDays->setToolTip(QStringLiteral(
      "Jede Nacht, die nur geänderte Blöcke schreibt, liest einen Teil der letzten Kopie vom Ziel zurück, so dass "
      "jeder Block innerhalb dieser Anzahl Nächte geprüft ist; 0 schaltet das ab"));
  edtIndexDir = Named(new QLineEdit(this), "edtIndexDir");
  btnSelectIndexDir = SmallButton("btnSelectIndexDir", QString());
  btnSelectIndexDir->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
  edtIndexDir->setToolTip(QStringLiteral(
      "Verzeichnis dieses Rechners für die Blockindizes, nach denen eine Nacht nur geänderte Blöcke schreibt"));
  {
    auto* Layout = new QVBoxLayout(tsAufbewahrung);
    auto* Hint = new QLabel(QStringLiteral("Ältere Kopien jeder Datei bleiben im Zielverzeichnis als "
                                           "NAME.JJJJ-MM-TT_HHMMSS erhalten. Jeder Job kann eigene Werte haben; "
                                           "alle 0: nur die neueste Kopie."),
                            this);
    Hint->setWordWrap(true);
    Layout->addWidget(Hint);
    auto* Form = new QFormLayout;
    Form->addRow(QStringLiteral("Letzte Kopien behalten"), WithUnit(edtKeepLast, QStringLiteral("Kopien")));
    Form->addRow(QStringLiteral("Tägliche Kopien behalten"), WithUnit(edtKeepDaily, QStringLiteral("Tage")));
    Form->addRow(QStringLiteral("Wöchentliche Kopien behalten"), WithUnit(edtKeepWeekly, QStringLiteral("Wochen")));
    Form->addRow(QStringLiteral("Monatliche Kopien behalten"), WithUnit(edtKeepMonthly, QStringLiteral("Monate")));
    Form->addRow(QStringLiteral("Jährliche Kopien behalten"), WithUnit(edtKeepYearly, QStringLiteral("Jahre")));
    Form->addRow(QString(), chkVerifyAfterCopy);
    Form->addRow(QStringLiteral("Jeden Block zurücklesen innerhalb von"),
                 WithUnit(edtReadBackDays, QStringLiteral("Nächten (0: nie)")));
    Form->addRow(QStringLiteral("Blockindex-Verzeichnis"), WithButton(edtIndexDir, btnSelectIndexDir));
    Layout->addLayout(Form);
    Layout->addStretch(1);
  }
  pgc1->addTab(tsAufbewahrung, QStringLiteral("Aufbewahrung"));

  pnl1 = Named(new QWidget(this), "pnl1");
  bdgbtnSpeichern = Named(new QPushButton(QStringLiteral("Speichern"), pnl1), "bdgbtnSpeichern");
  bdgbtnAbbrechen = Named(new QPushButton(QStringLiteral("Abbrechen"), pnl1), "bdgbtnAbbrechen");
  for (QPushButton* Button : {bdgbtnSpeichern, bdgbtnAbbrechen}) {
    Button->setFixedSize(85, 39);
    Button->setAutoDefault(false);
  }
  {
    auto* Buttons = new QHBoxLayout(pnl1);
    Buttons->setContentsMargins(0, 0, 0, 0);
    Buttons->addStretch(1);
    Buttons->addWidget(bdgbtnSpeichern);
    Buttons->addWidget(bdgbtnAbbrechen);
  }
  auto* Layout = new QVBoxLayout(this);
  Layout->addWidget(pgc1, 1);
  Layout->addWidget(pnl1);

  // Parented to the dialog, which owns the worker that runs the test mail.
  FTestMailWork = new TBackgroundWork(this);
  connect(bdgbtnSpeichern, &QPushButton::clicked, this, &TfrmEinstellungen::bdgbtnSpeichernClick);
  // A CA file only matters while the server's certificate is checked.
  connect(chkSMTPVerifyCertificate, &QCheckBox::toggled, this, [this] { UpdateCAFileEnabled(); });
  // toggled fires only on a change, so this call sets the starting state from the box as it
  // stands.
  UpdateCAFileEnabled();
  connect(bdgbtnAbbrechen, &QPushButton::clicked, this, &QDialog::reject);
  connect(bdgbtnSendTestEmail, &QPushButton::clicked, this, &TfrmEinstellungen::bdgbtnSendTestEmailClick);
  connect(btnAddRecipient, &QPushButton::clicked, this,
          [this] { AddAddress(lstRecipients, QStringLiteral("Neuer E-Mail-Empfänger")); });
  connect(btnAddCC, &QPushButton::clicked, this, [this] { AddAddress(lstCC, QStringLiteral("Neuer CC-Empfänger")); });
  connect(btnAddBCC, &QPushButton::clicked, this,
          [this] { AddAddress(lstBCC, QStringLiteral("Neuer BCC-Empfänger")); });
  connect(btnDelRecipient, &QPushButton::clicked, this, [this] { DelAddress(lstRecipients); });
  connect(btnDelCC, &QPushButton::clicked, this, [this] { DelAddress(lstCC); });
  connect(btnDelBCC, &QPushButton::clicked, this, [this] { DelAddress(lstBCC); });
  // List is captured by value, so one lambda shape serves all three lists and each edits its own.
  for (QListWidget* List : {lstRecipients, lstCC, lstBCC})
    connect(List, &QListWidget::itemDoubleClicked, this, [this, List] { lstRecipientsDblClick(List); });
  connect(btnSelectWritersDir, &QPushButton::clicked, this,
          [this] { edtWritersDir->setText(PickFolder(this, edtWritersDir->text())); });
  connect(btnSelectSnapshotStateDir, &QPushButton::clicked, this,
          [this] { edtSnapshotStateDir->setText(PickFolder(this, edtSnapshotStateDir->text())); });
  connect(btnSelectIndexDir, &QPushButton::clicked, this,
          [this] { edtIndexDir->setText(PickFolder(this, edtIndexDir->text())); });
  connect(btnSelectSMTPCAFile, &QPushButton::clicked, this, [this] {
    // The file picker starts from the current path and offers .pem and .crt files.
    edtSMTPCAFile->setText(PickFile(this, edtSMTPCAFile->text(), QString(), QStringLiteral("Zertifikate"),
                                    QStringLiteral("*.pem *.crt")));
  });
}

void TfrmEinstellungen::FillFrom(const TSettings& Settings) {
  const TProgramm& Programm = Settings.Programm();
  const TEMail& EMail = Settings.EMail();
  // Only an exact byte count selects an entry. A value not in BufferSizes leaves whatever index
  // the combo had: -1 on the first fill, or the previous fill's choice after that.
  for (int i = 0; i < 6; ++i)
    if (BufferSizes[i] == Programm.CopyBufferSize()) cbbCopyBufferSize->setCurrentIndex(i);
  edtTimeOutWOL->setText(QString::number(Programm.TimeOutWOL()));
  edtTimeOutStartUp->setText(QString::number(Programm.TimeOutStartUp()));
  edtGWSource->setText(QString::number(Programm.GWSource()));
  edtGWDestination->setText(QString::number(Programm.GWDestination()));
  // The language enum value is used directly as the combo index, in the order Deutsch, English.
  cbbLanguage->setCurrentIndex(static_cast<int>(Programm.Language()));
  chkSaveLog->setChecked(Programm.SaveLog());
  chkAllowLocalTarget->setChecked(Programm.AllowLocalTarget());
  const QString Provider = Str(Programm.SnapshotProvider());
  // A provider name from the settings that is not in the list is appended, so it is shown and
  // saved back unchanged. Because of the check, repeated fills add it only once.
  if (cbbSnapshotProvider->findText(Provider) < 0) cbbSnapshotProvider->addItem(Provider);
  cbbSnapshotProvider->setCurrentIndex(cbbSnapshotProvider->findText(Provider));
  edtWritersDir->setText(Str(Programm.WritersDir()));
  edtSnapshotStateDir->setText(Str(Programm.SnapshotStateDir()));
  edtShutdownCommand->setText(Str(Programm.ShutdownCommand()));
  {
    QLineEdit* const Keep[] = {edtKeepLast, edtKeepDaily, edtKeepWeekly, edtKeepMonthly, edtKeepYearly};
    // The five fields are indexed by the size of Keep(), so Keep() may hold at most five values,
    // in the order last, daily, weekly, monthly and yearly.
    for (size_t i = 0; i < Programm.Keep().size(); ++i) Keep[i]->setText(QString::number(Programm.Keep()[i]));
  }
  chkVerifyAfterCopy->setChecked(Programm.VerifyAfterCopy());
  edtReadBackDays->setText(QString::number(Programm.ReadBackDays()));
  edtIndexDir->setText(Str(Programm.IndexDir()));

  edtOwnName->setText(Str(EMail.OwnName()));
  edtOwnEMail->setText(Str(EMail.OwnEMail()));
  edtSuccessSubject->setText(Str(EMail.SuccessSubject()));
  cbbSuccessPriority->setCurrentIndex(static_cast<int>(EMail.SuccessPriority()));
  edtFailedSubject->setText(Str(EMail.FailedSubject()));
  cbbFailedPriority->setCurrentIndex(static_cast<int>(EMail.FailedPriority()));
  edtSMTPServer->setText(Str(EMail.SMTPServer()));
  edtSMTPPort->setText(QString::number(EMail.SMTPPort()));
  edtSMTPUser->setText(Str(EMail.SMTPUser()));
  edtSMTPPass->setText(Str(EMail.SMTPPass()));
  chkSMTPVerifyCertificate->setChecked(EMail.SMTPVerifyCertificate());
  chkSMTPRequireTLS->setChecked(EMail.SMTPRequireTLS());
  edtSMTPCAFile->setText(Str(EMail.SMTPCAFile()));
  chkEmailActive->setChecked(EMail.Active());
  // setChecked emits toggled only when the state changes; this call makes the CA fields match even
  // when the box kept its state.
  UpdateCAFileEnabled();

  // Long texts show their beginning, not the place where setText left the cursor.
  for (QLineEdit* Edit : findChildren<QLineEdit*>()) Edit->setCursorPosition(0);

  // These lists are filled after the cursor loop, which only touches line edits anyway.
  SetEntries(lstRecipients, EMail.Recipients());
  SetEntries(lstCC, EMail.CC());
  SetEntries(lstBCC, EMail.BCC());
  // Each fill opens the dialog on the first tab, whichever tab was open last time.
  pgc1->setCurrentWidget(tsProgramm);
}

void TfrmEinstellungen::WriteTo(TSettings& Settings) const {
  TProgramm& Programm = Settings.Programm();
  TEMail& EMail = Settings.EMail();
  const int Buffer = cbbCopyBufferSize->currentIndex();
  // An index outside 0..5, such as the -1 left when FillFrom found no match, is saved as 4096.
  Programm.SetCopyBufferSize(Buffer >= 0 && Buffer < 6 ? BufferSizes[Buffer] : 4096);
  // FieldToInt can throw on text it rejects; bdgbtnSpeichernClick runs the same conversion on each
  // of these fields before accepting.
  Programm.SetTimeOutWOL(FieldToInt(edtTimeOutWOL->text()));
  Programm.SetTimeOutStartUp(FieldToInt(edtTimeOutStartUp->text()));
  Programm.SetGWSource(FieldToInt(edtGWSource->text()));
  Programm.SetGWDestination(FieldToInt(edtGWDestination->text()));
  // std::max turns "nothing selected" (-1) into index 0, the first entry.
  Programm.SetLanguage(static_cast<TLang>(std::max(0, cbbLanguage->currentIndex())));
  Programm.SetSaveLog(chkSaveLog->isChecked());
  Programm.SetAllowLocalTarget(chkAllowLocalTarget->isChecked());
  Programm.SetSnapshotProvider(cbbSnapshotProvider->currentText().toStdString());
  Programm.SetWritersDir(edtWritersDir->text().toStdString());
  Programm.SetSnapshotStateDir(edtSnapshotStateDir->text().toStdString());
  Programm.SetShutdownCommand(edtShutdownCommand->text().toStdString());
  {
    QLineEdit* const Keep[] = {edtKeepLast, edtKeepDaily, edtKeepWeekly, edtKeepMonthly, edtKeepYearly};
    TKeepValues Values{};
    // Values starts zeroed and each of the five fields fills one slot, in the same order that
    // FillFrom reads them.
    for (size_t i = 0; i < Values.size(); ++i) Values[i] = FieldToInt(Keep[i]->text());
    Programm.SetKeep(Values);
  }
  Programm.SetVerifyAfterCopy(chkVerifyAfterCopy->isChecked());
  Programm.SetReadBackDays(FieldToInt(edtReadBackDays->text()));
  Programm.SetIndexDir(edtIndexDir->text().toStdString());

  EMail.SetOwnName(edtOwnName->text().toStdString());
  EMail.SetOwnEMail(edtOwnEMail->text().toStdString());
  EMail.SetSuccessSubject(edtSuccessSubject->text().toStdString());
  // As with the language, the priority combo index is cast straight to the enum; -1 becomes 0.
  EMail.SetSuccessPriority(static_cast<TEMailPriority>(std::max(0, cbbSuccessPriority->currentIndex())));
  EMail.SetFailedSubject(edtFailedSubject->text().toStdString());
  EMail.SetFailedPriority(static_cast<TEMailPriority>(std::max(0, cbbFailedPriority->currentIndex())));
  EMail.SetSMTPServer(edtSMTPServer->text().toStdString());
  EMail.SetSMTPPort(FieldToInt(edtSMTPPort->text()));
  EMail.SetSMTPUser(edtSMTPUser->text().toStdString());
  EMail.SetSMTPPass(edtSMTPPass->text().toStdString());
  EMail.SetSMTPVerifyCertificate(chkSMTPVerifyCertificate->isChecked());
  EMail.SetSMTPRequireTLS(chkSMTPRequireTLS->isChecked());
  EMail.SetSMTPCAFile(edtSMTPCAFile->text().toStdString());
  EMail.SetActive(chkEmailActive->isChecked());

  // The three address lists are replaced as a whole, in display order.
  EMail.Recipients() = Entries(lstRecipients);
  EMail.CC() = Entries(lstCC);
  EMail.BCC() = Entries(lstBCC);
}

void TfrmEinstellungen::bdgbtnSendTestEmailClick() {
  int Port = 0;
  try {
    // The port is parsed first: a port that FieldToInt rejects shows its error and no mail is
    // started.
    Port = FieldToInt(edtSMTPPort->text());
  } catch (const std::exception& Error) {
    ShowErrorMessage(this, QString::fromStdString(Error.what()));
    return;
  }
  TMailConnectionOptions Options;
  Options.VerifyCertificate = chkSMTPVerifyCertificate->isChecked();
  Options.RequireTls = chkSMTPRequireTLS->isChecked();
  Options.CAFile = edtSMTPCAFile->text().toStdString();
  // The thread gets copies of the values as they stand now; the dialog may change while it sends.
  auto Result = std::make_shared<std::string>();
  const bool Started = FTestMailWork->Start(
      QStringLiteral("Die Test-E-Mail"),
      [Result, Options, To = Entries(lstRecipients), CC = Entries(lstCC), BCC = Entries(lstBCC),
       OwnName = edtOwnName->text().toStdString(), OwnEMail = edtOwnEMail->text().toStdString(),
       Server = edtSMTPServer->text().toStdString(), Port, User = edtSMTPUser->text().toStdString(),
       Pass = edtSMTPPass->text().toStdString()] {
        *Result = SendMail("Pallaston Test E-Mail", {"Ihre SMTP-Einstellungen sind korrekt."}, To, CC, BCC, OwnName,
                           OwnEMail, Server, Port, User, Pass, 2, Options);
      },
      [this, Result] {
        // Re-enabled in the completion callback, so the button stays disabled for as long as the
        // send runs.
        bdgbtnSendTestEmail->setEnabled(true);
        // An empty result counts as success; any other text is shown after "Sende E-Mail: ".
        if (!Result->empty())
          ShowMessage(this, QStringLiteral("Sende E-Mail: ") + QString::fromStdString(*Result));
        else
          ShowMessage(this, QStringLiteral("Sende E-mail ... erfolgreich"));
      });
  // The button is disabled only when Start reports that it began, so a start that is refused
  // leaves the button usable.
  if (Started) bdgbtnSendTestEmail->setEnabled(false);
}

void TfrmEinstellungen::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  // Each opening shows the first page; its first field takes the typing, not the one used last time.
  cbbCopyBufferSize->setFocus();
}

// Lets the owner ask whether a test mail is still on its way.
bool TfrmEinstellungen::TestMailRunning() const { return FTestMailWork->Busy(); }

// The fields are checked in table order, and the first one FieldToInt rejects stops the save. Its
// tab is brought forward and its text is selected for retyping. For example, a rejected
// "Wöchentliche Kopien behalten" shows its error prefixed with that label, switches to
// Aufbewahrung and focuses edtKeepWeekly. Nothing is accepted until all eleven fields pass.
void TfrmEinstellungen::bdgbtnSpeichernClick() {
  struct TNumberField {
    QLineEdit* Edit;
    QWidget* Page;
    const char* Label;
  } const Fields[] = {{edtTimeOutWOL, tsProgramm, "Timeout für WOL"},
                      {edtTimeOutStartUp, tsProgramm, "Timeout bis Filezugriff"},
                      {edtGWSource, tsGrenzwerte, "Grenzwert Quellcomputer"},
                      {edtGWDestination, tsGrenzwerte, "Grenzwert Zielcomputer"},
                      {edtKeepLast, tsAufbewahrung, "Letzte Kopien behalten"},
                      {edtKeepDaily, tsAufbewahrung, "Tägliche Kopien behalten"},
                      {edtKeepWeekly, tsAufbewahrung, "Wöchentliche Kopien behalten"},
                      {edtKeepMonthly, tsAufbewahrung, "Monatliche Kopien behalten"},
                      {edtKeepYearly, tsAufbewahrung, "Jährliche Kopien behalten"},
                      {edtReadBackDays, tsAufbewahrung, "Jeden Block zurücklesen innerhalb von"},
                      {edtSMTPPort, tsEMailServer, "SMTP-Port"}};
  for (const TNumberField& Field : Fields) {
    try {
      // Only the exception matters here; the value is parsed again in WriteTo.
      FieldToInt(Field.Edit->text());
    } catch (const std::exception& Error) {
      ShowErrorMessage(this, QString::fromUtf8(Field.Label) + QStringLiteral(": ") + QString::fromStdString(Error.what()));
      pgc1->setCurrentWidget(Field.Page);
      Field.Edit->setFocus();
      Field.Edit->selectAll();
      return;
    }
  }
  accept();
}

// Caption, field and picker button follow the certificate check together; the path stays in the
// field while it is disabled.
void TfrmEinstellungen::UpdateCAFileEnabled() {
  const bool Checked = chkSMTPVerifyCertificate->isChecked();
  FlblSMTPCAFile->setEnabled(Checked);
  edtSMTPCAFile->setEnabled(Checked);
  btnSelectSMTPCAFile->setEnabled(Checked);
}

namespace {
// A mail server refuses a recipient without a domain only when the report is sent, at the end of a run;
// a typing slip is better caught here.
bool PlausibleAddress(QWidget* Parent, const QString& Address) {
  // Only the presence of "@" is tested; "a@" passes, while "name.example" is refused with a
  // message.
  if (Address.contains(QLatin1Char('@'))) return true;
  ShowErrorMessage(Parent, QStringLiteral("\"%1\" ist keine E-Mail-Adresse: es fehlt das \"@\". Die Adresse wurde "
                                          "nicht übernommen.")
                               .arg(Address));
  return false;
}
}  // namespace

void TfrmEinstellungen::AddAddress(QListWidget* List, const QString& Caption) {
  const QString Address = InputBox(this, Caption, QStringLiteral("Geben sie die E-Mail-Adresse ein:"), QString());
  // An empty answer adds nothing and shows no message. Duplicates are not checked, so the same
  // address can be added twice.
  if (!Address.isEmpty() && PlausibleAddress(this, Address)) List->addItem(Address);
}

void TfrmEinstellungen::DelAddress(QListWidget* List) {
  QListWidgetItem* Item = List->currentItem();
  // As in btnRemoveClick, only an item that is both current and selected is removed.
  if (!Item || !Item->isSelected()) return;
  delete Item;
  // The list would select the neighbour, and the next click would remove an address nobody chose.
  List->setCurrentItem(nullptr);
  List->clearSelection();
}

void TfrmEinstellungen::lstRecipientsDblClick(QListWidget* List) {
  QListWidgetItem* Item = List->currentItem();
  if (!Item || !Item->isSelected()) return;
  const QString Address = InputBox(this, QStringLiteral("E-Mail-Adresse ändern"),
                                   QStringLiteral("Ändern sie die E-Mail-Adresse:"), Item->text());
  // An unchanged answer leaves the item as it is without the "@" test; a changed answer that is
  // not empty must pass PlausibleAddress, and otherwise the old text stays.
  if (Address == Item->text() || (!Address.isEmpty() && !PlausibleAddress(this, Address))) return;
  Item->setText(Address);
}
