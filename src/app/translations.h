#pragma once
// Qt's own German texts for the standard buttons and dialogs (OK, Abbrechen, the file dialog, ...).

class QCoreApplication;

// Loads qtbase_de from Qt's translation folder; false when it is not installed (English texts remain).
bool InstallGermanTranslations(QCoreApplication& Application);
