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
    case ciErrorCopyFile:
    case ciErrorCreateSnapshot:
    case ciErrorRemoveSnapshot:
    case ciAbortedByUser: break;
  }
  return "";
}
