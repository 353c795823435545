#include "dialogs/ipaddress_edit.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QStringList>

TIpAddressEdit::TIpAddressEdit(QWidget* Parent) : QWidget(Parent) {
  auto* Layout = new QHBoxLayout(this);
  Layout->setContentsMargins(0, 0, 0, 0);
  Layout->setSpacing(2);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) Layout->addWidget(new QLabel(QStringLiteral("."), this));
    auto* Part = new QLineEdit(this);
    Part->setObjectName(QStringLiteral("part%1").arg(i));
    Part->setValidator(new QIntValidator(0, 255, Part));
    Part->setMaxLength(3);
    Part->setAlignment(Qt::AlignCenter);
    Part->setFixedWidth(Part->fontMetrics().horizontalAdvance(QStringLiteral("0000")) + 10);
    Part->installEventFilter(this);
    connect(Part, &QLineEdit::textEdited, this, [this, i](const QString& Text) {
      // A full part moves on to the next one, like the address fields users know.
      if (i < 3 && Text.size() == 3) {
        FParts[i + 1]->setFocus();
        FParts[i + 1]->selectAll();
      }
    });
    FParts[i] = Part;
    Layout->addWidget(Part);
  }
  Layout->addStretch(1);
  setFocusProxy(FParts[0]);
}

QString TIpAddressEdit::Text() const {
  QStringList Parts;
  for (const QLineEdit* Part : FParts) Parts << QString::number(Part->text().toInt());
  return Parts.join(QLatin1Char('.'));
}

void TIpAddressEdit::SetText(const QString& Value) {
  const QStringList Parts = Value.split(QLatin1Char('.'));
  for (int i = 0; i < 4; ++i) {
    bool Ok = false;
    const int Number = i < Parts.size() ? Parts[i].trimmed().toInt(&Ok) : 0;
    FParts[i]->setText(Ok && Number >= 0 && Number <= 255 ? QString::number(Number) : QString());
  }
}

bool TIpAddressEdit::eventFilter(QObject* Watched, QEvent* Event) {
  if (Event->type() == QEvent::KeyPress) {
    auto* Key = static_cast<QKeyEvent*>(Event);
    for (int i = 0; i < 3; ++i) {
      if (Watched == FParts[i] && (Key->key() == Qt::Key_Period || Key->key() == Qt::Key_Comma)) {
        FParts[i + 1]->setFocus();
        FParts[i + 1]->selectAll();
        return true;
      }
    }
    for (int i = 1; i < 4; ++i) {
      if (Watched == FParts[i] && Key->key() == Qt::Key_Backspace && FParts[i]->cursorPosition() == 0 &&
          !FParts[i]->hasSelectedText()) {
        FParts[i - 1]->setFocus();
        FParts[i - 1]->setCursorPosition(FParts[i - 1]->text().size());
        return true;
      }
    }
  }
  return QWidget::eventFilter(Watched, Event);
}
