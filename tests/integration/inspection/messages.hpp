// The NAS inspection's messages as the user reads them, for the suites that expect them.
#pragma once

#include <string>

#include "inspection/install_location.hpp"

namespace inspectiontext {

inline const std::string kNoDocker =
    "Die Container-App fehlt oder ist nicht verfügbar. Bitte Docker, Container Manager bzw. "
    "Container Station im NAS installieren und erneut prüfen.";
// The same, told on the connect of a Synology unit: only its own container app.
inline const std::string kNoContainerManager =
    "Die Container-App fehlt oder ist nicht verfügbar. Bitte Container Manager im NAS "
    "installieren und erneut prüfen.";
inline const std::string kBadProcessor =
    "Dieser NAS-Prozessor wird noch nicht unterstützt. Benötigt wird x86-64 oder ARM64.";
inline const std::string kDaemonDown =
    "Docker ist vorhanden, aber nicht gestartet oder für diesen Benutzer nicht zugänglich. Bitte "
    "die Container-App öffnen.";
inline const std::string kTooMany = "Bitte einen kleineren Medienordner wählen.";
inline const std::string kUnreadable = "Der gewählte Medienordner ist nicht lesbar.";
inline const std::string kOutside = "Dieser Ordner verweist außerhalb einer NAS-Medienfreigabe.";
inline const std::string kContainerElsewhere =
    "Der Container-Ordner verweist auf ein unerwartetes Ziel.";
inline const std::string kVolumeUnsupported = "Das Datenvolume wird noch nicht unterstützt.";
inline const std::string kDockerElsewhere = "Der Docker-Ordner verweist auf ein unerwartetes Ziel.";
inline const std::string kListingFailed = "Vorhandene Installationen konnten nicht geprüft werden.";
inline const std::string kAlreadyInstalled = qv::kAlreadyInstalledMessage;

}  // namespace inspectiontext
