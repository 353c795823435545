#include "dialogs/ipaddress_edit.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QStringList>
#include <QValidator>

namespace {

bool IsOctet(const QString& Text) {
  if (Text.isEmpty() || Text.size() > 3) return false;
  for (const QChar C : Text)
    if (C < QLatin1Char('0') || C > QLatin1Char('9')) return false;
  return Text.toInt() <= 255;
}

// One part: up to three digits with a value up to 255. A dotted address of up to four such parts is
// let through as well, so that a pasted address can be spread over the parts.
class TOctetValidator : public QValidator {
public:
  using QValidator::QValidator;
  State validate(QString& Input, int&) const override {
    if (Input.isEmpty()) return Intermediate;
    if (!Input.contains(QLatin1Char('.'))) return IsOctet(Input) ? Acceptable : Invalid;
    const QStringList Parts = Input.trimmed().split(QLatin1Char('.'));
    if (Parts.size() > 4) return Invalid;
    for (const QString& Part : Parts)
      if (!IsOctet(Part)) return Invalid;
    return Acceptable;
  }
};

}  // namespace

TIpAddressEdit::TIpAddressEdit(QWidget* Parent) : QWidget(Parent) {
  auto* Layout = new QHBoxLayout(this);
  Layout->setContentsMargins(0, 0, 0, 0);
  Layout->setSpacing(2);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) Layout->addWidget(new QLabel(QStringLiteral("."), this));
    auto* Part = new QLineEdit(this);
    Part->setObjectName(QStringLiteral("part%1").arg(i));
    Part->setValidator(new TOctetValidator(Part));
    // Room for a pasted address; the validator keeps typed parts to three digits.
    Part->setMaxLength(15);
    Part->setAlignment(Qt::AlignCenter);
    Part->setFixedWidth(Part->fontMetrics().horizontalAdvance(QStringLiteral("0000")) + 10);
    Part->installEventFilter(this);
    connect(Part, &QLineEdit::textEdited, this, [this, i](const QString& Text) {
      if (Text.contains(QLatin1Char('.'))) {
        Distribute(i, Text);
        return;
      }
      // A full part moves on to the next one, like the address fields users know.
      if (i < 3 && Text.size() == 3 && FParts[i]->cursorPosition() == 3) {
        MoveTo(i + 1);
        FAdvancedTo = i + 1;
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
    const QString Part = i < Parts.size() ? Parts[i].trimmed() : QString();
    FParts[i]->setText(IsOctet(Part) ? QString::number(Part.toInt()) : QString());
  }
  FAdvancedTo = -1;
}

void TIpAddressEdit::Distribute(int First, const QString& Dotted) {
  const QStringList Parts = Dotted.trimmed().split(QLatin1Char('.'));
  // A whole address goes into the whole field, wherever it was pasted.
  if (Parts.size() == 4) First = 0;
  int Last = First;
  for (int i = 0; i < Parts.size() && First + i < 4; ++i) {
    FParts[First + i]->setText(QString::number(Parts[i].toInt()));
    Last = First + i;
  }
  FAdvancedTo = -1;
  FParts[Last]->setFocus();
  FParts[Last]->setCursorPosition(FParts[Last]->text().size());
}

void TIpAddressEdit::MoveTo(int Index) {
  FParts[Index]->setFocus();
  FParts[Index]->selectAll();
}

bool TIpAddressEdit::eventFilter(QObject* Watched, QEvent* Event) {
  int Index = -1;
  for (int i = 0; i < 4; ++i)
    if (Watched == FParts[i]) Index = i;
  if (Index < 0) return QWidget::eventFilter(Watched, Event);
  if (Event->type() == QEvent::FocusOut && Index == FAdvancedTo) FAdvancedTo = -1;
  if (Event->type() != QEvent::KeyPress) return QWidget::eventFilter(Watched, Event);

  auto* Key = static_cast<QKeyEvent*>(Event);
  const bool Advanced = FAdvancedTo == Index;
  FAdvancedTo = -1;
  if (Key->key() == Qt::Key_Period || Key->key() == Qt::Key_Comma) {
    // The dot after three digits that already moved the focus here ends the part before, not this one.
    if (!Advanced && Index < 3) MoveTo(Index + 1);
    return true;
  }
  if (Key->matches(QKeySequence::Paste)) {
    // A pasted address replaces the whole field, not just the text around the cursor of one part.
    const QString Pasted = QGuiApplication::clipboard()->text().trimmed();
    if (Pasted.contains(QLatin1Char('.'))) {
      QString Copy = Pasted;
      int Position = 0;
      if (TOctetValidator().validate(Copy, Position) == QValidator::Acceptable) Distribute(Index, Pasted);
      return true;
    }
  }
  if (Index > 0 && Key->key() == Qt::Key_Backspace && FParts[Index]->cursorPosition() == 0 &&
      !FParts[Index]->hasSelectedText()) {
    FParts[Index - 1]->setFocus();
    FParts[Index - 1]->setCursorPosition(FParts[Index - 1]->text().size());
    return true;
  }
  return QWidget::eventFilter(Watched, Event);
}
