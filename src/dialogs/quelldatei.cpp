/*
 * Builds the dialog for one source entry in code: a text field with a pick button beside it, a
 * hint below, and OK and Abbrechen at the bottom right. OK accepts and Abbrechen rejects without
 * checking the text, so the caller reads edtSourceFile once the dialog has closed. The pick button
 * only replaces the field's text with the chosen file, or leaves it as it was on cancel.
 */
#include "dialogs/quelldatei.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

#include "dialogs/pickers.h"

TfrmQuelldatei::TfrmQuelldatei(QWidget* Parent) : QDialog(Parent) {
  setObjectName(QStringLiteral("frmQuelldatei"));
  setWindowTitle(QStringLiteral("Quelldatei auswählen"));
  resize(520, 170);

  edtSourceFile = new QLineEdit(this);
  edtSourceFile->setObjectName(QStringLiteral("edtSourceFile"));
  btnSelectDir = new QPushButton(this);
  btnSelectDir->setObjectName(QStringLiteral("btnSelectDir"));
  btnSelectDir->setIcon(style()->standardIcon(QStyle::SP_DialogOpenButton));
  btnSelectDir->setToolTip(QStringLiteral("Datei auswählen"));
  // Without auto-default, Enter pressed while this button has the focus still goes to OK instead
  // of opening the picker.
  btnSelectDir->setAutoDefault(false);
  lbl1 = new QLabel(
      QStringLiteral("Sie können auch Platzhalter im Dateiname verwenden, wenn sie z.B. ein ganzes Verzeichnis "
                     "kopieren möchten. Wählen sie über den Button einrach eie Datei aus dem Verzeichnis aus, und "
                     "ersetzen den Dateinamen gegen z.B. *.* oder *.vhd."),
      this);
  lbl1->setObjectName(QStringLiteral("lbl1"));
  lbl1->setWordWrap(true);
  bdgbtnOK = new QPushButton(QStringLiteral("OK"), this);
  bdgbtnOK->setObjectName(QStringLiteral("bdgbtnOK"));
  bdgbtnOK->setDefault(true);
  bdgbtnAbort = new QPushButton(QStringLiteral("Abbrechen"), this);
  bdgbtnAbort->setObjectName(QStringLiteral("bdgbtnAbort"));
  for (QPushButton* Button : {bdgbtnOK, bdgbtnAbort}) Button->setMinimumSize(85, 30);

  // Two columns: the field stretches in the first, the pick button keeps its size in the second.
  auto* Layout = new QGridLayout(this);
  Layout->addWidget(edtSourceFile, 0, 0);
  Layout->addWidget(btnSelectDir, 0, 1);
  // The hint spans both columns under the field and the button.
  Layout->addWidget(lbl1, 1, 0, 1, 2);
  auto* Buttons = new QHBoxLayout;
  Buttons->addStretch(1);
  Buttons->addWidget(bdgbtnOK);
  Buttons->addWidget(bdgbtnAbort);
  // The stretch in front pushes both buttons to the right edge.
  Layout->addLayout(Buttons, 2, 0, 1, 2);

  connect(btnSelectDir, &QPushButton::clicked, this, &TfrmQuelldatei::btnSelectDirClick);
  connect(bdgbtnOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(bdgbtnAbort, &QPushButton::clicked, this, &QDialog::reject);
}

void TfrmQuelldatei::btnSelectDirClick() {
  // No mask, so every file is offered; the user may then replace the picked name with a wildcard
  // such as *.vhd, which the field keeps as typed.
  edtSourceFile->setText(PickFile(this, edtSourceFile->text(), QString(), QString(), QString()));
}

void TfrmQuelldatei::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  edtSourceFile->setFocus();
}
