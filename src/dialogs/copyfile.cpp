/*
 * Builds the copy job editor's controls in a grid, wires its buttons, and checks on Speichern that
 * the four required fields are filled before accepting. It holds no job data of its own: the
 * controls are the state that the caller fills and reads. Source files are added through the
 * TfrmQuelldatei dialog passed to the constructor, which is reused for every add. CheckSourceEntry
 * then judges each new entry against the first entry already in the list.
 */
#include "dialogs/copyfile.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "dialogs/pickers.h"
#include "dialogs/quelldatei.h"
#include "dialogs/source_entry.h"
#include "dialogs/user_prompts.h"

TfrmCopyFile::TfrmCopyFile(TfrmQuelldatei* Quelldatei, QWidget* Parent) : QDialog(Parent), FQuelldatei(Quelldatei) {
  setObjectName(QStringLiteral("frmCopyFile"));
  setWindowTitle(QStringLiteral("CopyFile"));
  resize(560, 470);

  // Makes a caption that has its field as buddy, so a mnemonic in the caption would move the focus
  // to that field.
  auto Label = [this](const QString& Text, QWidget* Buddy) {
    auto* Result = new QLabel(Text, this);
    Result->setBuddy(Buddy);
    return Result;
  };
  // Fixed 26x24 and without autoDefault, so Enter never lands on the +, - or folder buttons.
  auto SmallButton = [this](const QString& Name, const QString& Caption) {
    auto* Button = new QPushButton(Caption, this);
    Button->setObjectName(Name);
    Button->setFixedSize(26, 24);
    Button->setAutoDefault(false);
    return Button;
  };

  edtDescription = new QLineEdit(this);
  edtDescription->setObjectName(QStringLiteral("edtDescription"));
  lstFilenames = new QListWidget(this);
  lstFilenames->setObjectName(QStringLiteral("lstFilenames"));
  btnSelectFile = SmallButton(QStringLiteral("btnSelectFile"), QStringLiteral("+"));
  btnRemove = SmallButton(QStringLiteral("btnRemove"), QStringLiteral("-"));
  cbbDestination = new QComboBox(this);
  cbbDestination->setObjectName(QStringLiteral("cbbDestination"));
  cbbDestination->setEditable(false);
  edtDestinationPath = new QLineEdit(this);
  edtDestinationPath->setObjectName(QStringLiteral("edtDestinationPath"));
  // No caption: the folder icon comes from the current style.
  btnSelectDir = SmallButton(QStringLiteral("btnSelectDir"), QString());
  btnSelectDir->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
  btnSelectDir->setToolTip(QStringLiteral("Verzeichnis auswählen"));
  chkWOL = new QCheckBox(QStringLiteral("Zielcomputer über WOL starten"), this);
  chkWOL->setObjectName(QStringLiteral("chkWOL"));
  chkCreateShutdownfile =
      new QCheckBox(QStringLiteral("Shutdown-File nach Abschluss des Kopiervorgangs im Zielpfad erzeugen"), this);
  chkCreateShutdownfile->setObjectName(QStringLiteral("chkCreateShutdownfile"));
  chkShutdownDestination = new QCheckBox(QStringLiteral("Zielkomputer nach Abschluss herunterfahren"), this);
  chkShutdownDestination->setObjectName(QStringLiteral("chkShutdownDestination"));
  bdgbtnSpeichern = new QPushButton(QStringLiteral("Speichern"), this);
  bdgbtnSpeichern->setObjectName(QStringLiteral("bdgbtnSpeichern"));
  bdgbtnAbort = new QPushButton(QStringLiteral("Abbrechen"), this);
  bdgbtnAbort->setObjectName(QStringLiteral("bdgbtnAbort"));
  for (QPushButton* Button : {bdgbtnSpeichern, bdgbtnAbort}) {
    Button->setFixedSize(85, 39);
    Button->setAutoDefault(false);
  }
  // Enter in a field saves, as in the computer dialog; the small buttons never take Enter for themselves.
  bdgbtnSpeichern->setDefault(true);

  auto* Layout = new QGridLayout(this);
  int Row = 0;
  // Captions span both grid columns; the fields sit in column 0 and their buttons in column 1.
  Layout->addWidget(Label(QStringLiteral("Bezeichnung"), edtDescription), Row++, 0, 1, 2);
  Layout->addWidget(edtDescription, Row++, 0);
  Layout->addWidget(Label(QStringLiteral("Zu kopierende Dateien"), lstFilenames), Row++, 0, 1, 2);
  // Row is not advanced here because the + and - stack goes into the same row below.
  Layout->addWidget(lstFilenames, Row, 0);
  auto* ListButtons = new QVBoxLayout;
  ListButtons->addWidget(btnSelectFile);
  ListButtons->addWidget(btnRemove);
  ListButtons->addStretch(1);
  Layout->addLayout(ListButtons, Row++, 1);
  // Row - 1 is the file list's row, since Row++ has already moved past it; only this row grows
  // when the dialog is resized.
  Layout->setRowStretch(Row - 1, 1);
  Layout->addWidget(Label(QStringLiteral("Zielcomputer"), cbbDestination), Row++, 0, 1, 2);
  Layout->addWidget(cbbDestination, Row++, 0);
  Layout->addWidget(Label(QStringLiteral("Zielpfad"), edtDestinationPath), Row++, 0, 1, 2);
  // Row is again left for the folder button, which shares the path field's row.
  Layout->addWidget(edtDestinationPath, Row, 0);
  Layout->addWidget(btnSelectDir, Row++, 1);
  Layout->addWidget(chkWOL, Row++, 0, 1, 2);
  Layout->addWidget(chkCreateShutdownfile, Row++, 0, 1, 2);
  Layout->addWidget(chkShutdownDestination, Row++, 0, 1, 2);
  auto* Buttons = new QHBoxLayout;
  Buttons->addStretch(1);
  Buttons->addWidget(bdgbtnSpeichern);
  Buttons->addWidget(bdgbtnAbort);
  Layout->addLayout(Buttons, Row++, 0, 1, 2);

  connect(bdgbtnSpeichern, &QPushButton::clicked, this, &TfrmCopyFile::bdgbtnSpeichernClick);
  connect(bdgbtnAbort, &QPushButton::clicked, this, &QDialog::reject);
  connect(btnSelectFile, &QPushButton::clicked, this, &TfrmCopyFile::btnSelectFileClick);
  connect(btnRemove, &QPushButton::clicked, this, &TfrmCopyFile::btnRemoveClick);
  connect(btnSelectDir, &QPushButton::clicked, this, &TfrmCopyFile::btnSelectDirClick);
}

void TfrmCopyFile::bdgbtnSpeichernClick() {
  // Texts are deliberately not trimmed: a field of blanks counts as filled.
  struct TRequired {
    bool Missing;
    const char* Name;
    QWidget* Field;
  } const Required[] = {{edtDescription->text().isEmpty(), "Bezeichnung", edtDescription},
                        {lstFilenames->count() == 0, "Zu kopierende Dateien", btnSelectFile},
                        {cbbDestination->currentIndex() < 0, "Zielcomputer", cbbDestination},
                        {edtDestinationPath->text().isEmpty(), "Zielpfad", edtDestinationPath}};
  // Missing names are collected in table order, and the first missing field takes the focus. For
  // example, with the description and the path empty, the message ends "Es fehlt: Bezeichnung,
  // Zielpfad" and edtDescription gets the focus.
  QStringList Missing;
  QWidget* FirstMissing = nullptr;
  for (const TRequired& Field : Required) {
    if (!Field.Missing) continue;
    Missing << QString::fromUtf8(Field.Name);
    // An empty file list cannot be typed into, so its entry points the focus at btnSelectFile
    // instead.
    if (!FirstMissing) FirstMissing = Field.Field;
  }
  if (!Missing.isEmpty()) {
    ShowErrorMessage(this, QStringLiteral("Ohne Bezeichnung, Zu kopierende Dateien, Zielcomputer und Zielpfad kann "
                                          "der Auftrag nicht gespeichert werden.\n\nEs fehlt: ") +
                               Missing.join(QStringLiteral(", ")));
    // FirstMissing is set here, because a non-empty Missing means at least one entry was taken.
    FirstMissing->setFocus();
    return;
  }
  accept();
}

void TfrmCopyFile::btnSelectFileClick() {
  // The picker dialog is shared between clicks, so its field is cleared each time; it must not
  // offer the file that was added last.
  FQuelldatei->edtSourceFile->clear();
  FQuelldatei->edtSourceFile->setFocus();
  if (ExecModal(*FQuelldatei) != QDialog::Accepted) return;
  const QString Entry = FQuelldatei->edtSourceFile->text();
  // An accepted picker with an empty field adds nothing and shows no message.
  if (Entry.isEmpty()) return;
  // The first entry is the reference for the drive check; with an empty list First stays empty and
  // ListEmpty tells CheckSourceEntry that there is no reference.
  const bool ListEmpty = lstFilenames->count() == 0;
  const QString First = ListEmpty ? QString() : lstFilenames->item(0)->text();
  // Each of the three results returns; only Accepted adds the entry to the list.
  switch (CheckSourceEntry(Entry.toStdString(), First.toStdString(), ListEmpty)) {
    case TSourceEntryCheck::NotLocal:
      ShowMessage(this, QStringLiteral("Sie dürfen keinen UNC-Pfad verwenden."));
      return;
    case TSourceEntryCheck::OtherVolume:
      ShowMessage(this, QStringLiteral("Alle Dateien eines Kopiervorgangs müssen auf dem gleichen Laufwerk liegen."));
      return;
    case TSourceEntryCheck::Accepted:
      lstFilenames->addItem(Entry);
      return;
  }
}

void TfrmCopyFile::btnRemoveClick() {
  QListWidgetItem* Item = lstFilenames->currentItem();
  // A current item can exist without being selected, for example after clearSelection below; only
  // a selected one is removed.
  if (!Item || !Item->isSelected()) return;
  // Deleting a QListWidgetItem also takes it out of its list.
  delete Item;
  // The list would select the neighbour, and the next click would remove an entry nobody chose.
  lstFilenames->setCurrentItem(nullptr);
  lstFilenames->clearSelection();
}

// The picker opens at the path now in the field, and whatever it returns replaces the field's
// text.
void TfrmCopyFile::btnSelectDirClick() { edtDestinationPath->setText(PickFolder(this, edtDestinationPath->text())); }

void TfrmCopyFile::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  // The editor is reused: the field that had the focus last time would otherwise take the typing.
  edtDescription->setFocus();
}
