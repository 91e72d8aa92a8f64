// File commands, each value quoted by the one quoting rule.
#include "nas/file_cli.hpp"

#include "core/shell.hpp"

namespace qv::fileCli {

// The mask affects only files being created: a redirection asks for 0666 and gets 0600, while an
// existing file keeps its mode.
std::string ownerOnly(std::string_view command) {
    return "umask 077; " + std::string(command);
}

std::string writeOwnerOnly(std::string_view file) {
    return ownerOnly("cat > " + shellQuote(file));
}

std::string writeFreshOwnerOnly(std::string_view file) {
    const std::string q = shellQuote(file);
    // Without rm, the redirection would follow a link or keep an old file's mode; && stops the
    // write when the removal fails.
    return ownerOnly("rm -f " + q + " && cat > " + q);
}

std::string appendToRegularFile(std::string_view file) {
    const std::string q = shellQuote(file);
    // The -f test follows links, hence the separate -L test; a missing file fails -f, so nothing
    // is appended.
    return ownerOnly("[ -f " + q + " ] && [ ! -L " + q + " ] && cat >> " + q);
}

std::string replaceOwnerOnly(std::string_view file, std::string_view beside) {
    const std::string fresh = shellQuote(beside);
    // The rename is atomic only when both paths share a filesystem; a failed write leaves the old
    // file in place.
    return ownerOnly("cat > " + fresh + " && mv -f " + fresh + " " + shellQuote(file));
}

std::string writeText(std::string_view file, std::string_view text) {
    return "printf %s " + shellQuote(text) + " > " + shellQuote(file);
}

std::string outputTo(std::string_view command, std::string_view log) {
    // Order matters: with 2>&1 before the redirection, errors would still go to the old output.
    return std::string(command) + " > " + shellQuote(log) + " 2>&1";
}

std::string appendOutputTo(std::string_view command, std::string_view log) {
    return std::string(command) + " >> " + shellQuote(log) + " 2>&1";
}

std::string remove(std::string_view file) {
    return "rm -f " + shellQuote(file);
}

std::string tail(std::string_view file, int lines) {
    return "tail -n " + std::to_string(lines) + " " + shellQuote(file);
}

std::string sha256OfStart(std::string_view file, std::int64_t bytes) {
    return "head -c " + shellQuote(std::to_string(bytes)) + " " + shellQuote(file) + " | sha256sum";
}

// The path is kept in t because set -- refills the positional parameters from ls: for -rw------- 1
// 0 0 4096 the tests see one link and owner 0, and $5 prints 4096.
std::string soleRootFileSize(std::string_view file) {
    // A link would carry writes elsewhere, and another owner could change the file.
    return "set -f; t=" + shellQuote(file) +
           "; { if [ -f \"$t\" ] && [ ! -L \"$t\" ]; then set -- $(ls -ldn \"$t\") && "
           "[ \"$2\" = 1 ] && [ \"$3\" = 0 ] && printf '%s\\n' \"$5\"; fi; } 2>/dev/null; "
           "true";
}

std::string contentWhen(std::string_view test, std::string_view marker, std::string_view file) {
    // The marker is part of printf's format, which turns \n into the line break, so it must hold
    // no percent sign or backslash.
    return "if " + std::string(test) + "; then printf " + shellQuote(std::string(marker) + "\\n") +
           "; cat " + shellQuote(file) + "; fi";
}

}  // namespace qv::fileCli
