#pragma once
// The two pickers of the job editor, built on the file dialog.

#include <QString>

class QWidget;

// The chosen folder, or Current unchanged when the user cancels.
QString PickFolder(QWidget* Parent, const QString& Current);
// The chosen file, or Current unchanged when the user cancels. With an empty Mask every file is offered.
QString PickFile(QWidget* Parent, const QString& Current, const QString& DefaultExt, const QString& TypeName,
                 const QString& Mask);
