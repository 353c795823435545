#pragma once
// An entry field for an IPv4 address made of four number fields (0 to 255) joined by dots. Typing a
// dotted address, pasting one into any part, or editing a single part each gives exactly that address;
// a part above 255 cannot be typed.

#include <QString>
#include <QWidget>

class QLineEdit;

class TIpAddressEdit : public QWidget {
  Q_OBJECT
public:
  explicit TIpAddressEdit(QWidget* Parent = nullptr);
  // The dotted text; an empty part reads as 0.
  QString Text() const;
  // Takes a dotted text; parts that are missing or not numbers from 0 to 255 stay empty.
  void SetText(const QString& Value);
  QLineEdit* Part(int Index) const { return FParts[Index]; }

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  // Puts the parts of a dotted text into the parts from First on (a pasted address).
  void Distribute(int First, const QString& Dotted);
  void MoveTo(int Index);

  QLineEdit* FParts[4];
  // The part the focus moved to by itself after three digits: the dot the user types next belongs to
  // the part just finished, so it must not move on once more.
  int FAdvancedTo = -1;
};
