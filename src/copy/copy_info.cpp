/*
 * Turns a copy job's outcome code into the German text that the run log shows after it.
 */
#include "copy/copy_info.h"

std::string CopyInfoText(TCopyInfo CopyInfo) {
  switch (CopyInfo) {
    case ciSuccess: return "Erfolgreich";
    case ciNotEnoughFreeSpace: return "Nicht genug Speicherplatz";
    case ciErrorDeleteDestinationFile: return "Fehler beim löschen der Zieldatei";
    case ciErrorNoDestinationPath: return "Zielpfad nicht vorhanden";
    case ciErrorNoSourceFile: return "Quelldatei nicht gefunden";
    case ciErrorNoResponse: return "Timeout für Zielrechner";
    case ciErrorInitSecurity: return "Fehler beim holen der Zugriffsrechte";
    case ciErrorCopyFile: return "Fehler beim kopieren";
    case ciErrorCreateSnapshot: return "Fehler beim erstellen des Snapshots";
    case ciErrorRemoveSnapshot: return "Fehler beim entfernen des Snapshots";
    // The lines before it say that the run was stopped.
    case ciAbortedByUser: break;
  }
  // Reached for ciAbortedByUser and for any value outside the enum; both give an empty text.
  return "";
}
