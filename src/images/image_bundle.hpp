// The embedded image manifest and the bundle of prebuilt helper images it describes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "nas/tcp.hpp"

namespace qv {

struct imageRecord {
    std::string Architecture;  // "amd64" or "arm64"
    std::string File;          // bare file name ending in ".tar.gz"
    std::string SHA256;        // hex digest of the file
    std::int64_t Bytes = 0;    // exact size of the file
    std::string ImageID;       // "sha256:" + hex digest, as Docker reports it

    bool operator==(const imageRecord&) const = default;
};

// Supplies the local file for a record instead of the image folder (the download hook): an open
// descriptor of a file that has no name in any folder, so that it vanishes with the descriptor
// whatever ends the process. It is read from wherever its position stands.
using PrepareFn = std::function<Result<uniqueFd>(const Context&, const imageRecord&)>;

class earlyCheck;

struct imageBundle {
    std::string root;                  // absolute path of the image folder
    std::vector<imageRecord> records;  // in manifest order
    PrepareFn prepare;                 // unset unless start-up installs the download hook
    // The files' digests checked ahead of the run; unset: each run checks its file itself.
    std::shared_ptr<earlyCheck> early;
};

// Exactly one of: a bundle and no error; neither; an error and no bundle.
struct BundleLoad {
    std::shared_ptr<imageBundle> bundle;
    std::optional<Error> error;
};

// Loads the bundle from the embedded manifest and helper payload, once at start-up.
BundleLoad loadImageBundle();

// The same rules over given inputs. executablePath yields the running program's path with every
// symbolic link resolved (its error is passed on unchanged).
using ExecutablePathFn = std::function<Result<std::string>()>;
BundleLoad loadImageBundleFrom(std::string_view manifest, std::string_view helperPayload,
                               bool prebuiltSwitch, const ExecutablePathFn& executablePath);

// The image folder for an executable whose path is already resolved: "helper-images" beside it,
// or Contents/Resources/helper-images when it lies in the Contents/MacOS folder of an app bundle.
std::string imageFolderFor(std::string_view resolvedExecutable);

// Where an installed assistant's images lie, relative to the executable's folder
// ("../share/quorvia-helper-setup/helper-images" for the usual bin/ and share/ layout).
std::string_view installedImageFolder();

// The image folder the bundle uses: imageFolderFor's folder, except that beside a plain executable
// (not in an app bundle) whose own "helper-images" folder does not exist, the installed layout's
// folder is taken when it exists. When neither exists, imageFolderFor's folder.
std::string findImageFolder(std::string_view resolvedExecutable);

// The path with every symbolic link resolved (the system's error when that fails).
[[nodiscard]] Result<std::string> resolveLinks(const std::string& path);

// The running executable's absolute path with every symbolic link resolved.
[[nodiscard]] Result<std::string> resolvedExecutablePath();

// True when the text is a hex digest: 64 lower-case hexadecimal digits.
bool isHexDigest(std::string_view text);

}  // namespace qv
