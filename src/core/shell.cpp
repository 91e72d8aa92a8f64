// Shell quoting for remote commands.
#include "core/shell.hpp"

namespace qv {

// Builds POSIX shell words; each argument is quoted separately, so inner spaces never split it and
// an empty one still counts as a word.
std::string shellQuote(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('\'');
    for (char c : value) {
        if (c == '\'') {
            // Closes the quotes, adds a double-quoted single quote, then opens them again.
            out += "'\"'\"'";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

std::string commandArgs(const std::vector<std::string>& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i)
            out.push_back(' ');
        out += shellQuote(args[i]);
    }
    return out;
}

}  // namespace qv
