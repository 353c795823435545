#pragma once
// The conversion of a number field's text into a 32-bit integer, with the message the dialogs show
// when the field holds no such number.

#include <QString>

// Optional sign and decimal digits that fit a 32-bit signed integer; anything else, the empty text
// included, throws std::runtime_error("'<text>' ist kein gültiger Integerwert").
int FieldToInt(const QString& Text);
