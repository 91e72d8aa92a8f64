// The makes of NAS the assistant installs on. JSON, the page and the pairing record keep the
// names; code decides with a switch over the type, so a new make is walked through by the
// compiler.
#pragma once

#include <optional>
#include <string_view>

namespace qv {

enum class nasPlatform { ugreen, synology, qnap };

// The make for its key ("ugreen", "synology", "qnap"), exactly as written; none for anything else.
std::optional<nasPlatform> parsePlatform(std::string_view key);

// The key of a make, as JSON, the page and the pairing record write it.
std::string_view platformName(nasPlatform platform);

// Where a make keeps its shares and its containers' folders: QNAP under /share (its data volumes
// and Container share), the others as /volumeN with a docker folder.
enum class shareLayout { volumes, shareFolder };
shareLayout shareLayoutOf(nasPlatform platform);

}  // namespace qv
