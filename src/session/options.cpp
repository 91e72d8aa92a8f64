// Option parsing with the conventions users know from single-dash parsers: "-name", "--name",
// "-name=value", a text value as the next argument, parsing stops at the first non-option.
#include "session/options.hpp"

#include <charconv>

namespace qv {
namespace {

// Turns the argument list into either options or an exit status with a text to show. parseOptions
// stores the listen address unchecked; loopbackListenPort judges it separately, using
// splitHostPort to take it apart. Nothing here prints or exits, so acting on the result is left to
// the caller.
constexpr std::string_view kNoOpenHelp = "Assistent ohne Browserstart ausführen";
constexpr std::string_view kListenHelp = "Lokale Testadresse (nur Loopback)";

std::optional<bool> parseBool(std::string_view v) {
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
        return true;
    }
    if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
        return false;
    }
    return std::nullopt;
}

// Options read before the faulty one are dropped. Status 2 marks wrong usage, while a request for
// help gives the same usage text with status 0.
parsedOptions failure(std::string_view program, std::string message) {
    parsedOptions out;
    out.exitStatus = 2;
    out.errorText = std::move(message) + "\n" + usageText(program);
    return out;
}

}  // namespace

std::string usageText(std::string_view program) {
    std::string out = "Usage of " + std::string(program) + ":\n";
    out += "  -listen string\n    \t";
    out += kListenHelp;
    out += " (default \"127.0.0.1:0\")\n";
    out += "  -no-open\n    \t";
    out += kNoOpenHelp;
    out += "\n";
    return out;
}

parsedOptions parseOptions(std::string_view program, const std::vector<std::string>& args) {
    options opts;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-')
            break;  // first non-option ends the options
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2)
                break;  // "--" ends the options
        }
        std::string_view name = arg.substr(dashes);
        // One or two dashes are gone by now, so "---x" arrives as "-x" and "-=x" as "=x"; both are
        // refused.
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return failure(program, "bad flag syntax: " + std::string(arg));
        }
        std::optional<std::string_view> value;
        // Only the first "=" splits: "-listen=a=b" has the value "a=b". "-listen=" has an empty
        // value, which differs from having none.
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "no-open") {
            if (value) {
                auto b = parseBool(*value);
                if (!b) {
                    return failure(program, "invalid boolean value \"" + std::string(*value) +
                                                "\" for -no-open: parse error");
                }
                opts.noOpen = *b;
            } else {
                // The next argument is not consumed: "-no-open false" sets true, and parsing then
                // stops at "false".
                opts.noOpen = true;
            }
        } else if (name == "listen") {
            if (!value) {
                if (i + 1 >= args.size()) {
                    return failure(program, "flag needs an argument: -listen");
                }
                // The next argument is taken whatever it looks like, even with a leading dash. The
                // increment keeps the loop from reading it again as an option.
                value = args[++i];
            }
            opts.listen = std::string(*value);
        } else if (name == "h" || name == "help") {
            parsedOptions out;
            out.exitStatus = 0;
            out.errorText = usageText(program);
            return out;
        } else {
            return failure(program, "flag provided but not defined: -" + std::string(name));
        }
    }
    parsedOptions out;
    out.opts = std::move(opts);
    return out;
}

// Splits at the last colon: "[::1]:80" gives host "::1" without its brackets and port "80". Host
// and port may be empty, and the port is not checked for digits.
std::optional<hostPort> splitHostPort(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;  // missing port
    hostPort out;
    std::string_view host = address.substr(0, colon);
    if (host.starts_with('[')) {
        auto close = host.find(']');
        if (close == std::string_view::npos || close != host.size() - 1)
            return std::nullopt;
        host = host.substr(1, close - 1);
        if (host.find_first_of("[]") != std::string_view::npos)
            return std::nullopt;
    } else {
        // A bare "::1:80" leaves "::1" as host and is refused, since an address with colons needs
        // brackets.
        if (host.find_first_of(":[]") != std::string_view::npos)
            return std::nullopt;
    }
    std::string_view port = address.substr(colon + 1);
    if (port.find_first_of("[]") != std::string_view::npos)
        return std::nullopt;
    out.host = std::string(host);
    out.port = std::string(port);
    return out;
}

// Compares the host as text, so "localhost" and "[::1]" are refused along with outside addresses.
// Nothing is resolved.
std::optional<std::uint16_t> loopbackListenPort(std::string_view address) {
    auto hp = splitHostPort(address);
    if (!hp || hp->host != "127.0.0.1")
        return std::nullopt;
    if (hp->port.empty())
        return std::uint16_t{0};
    unsigned long port = 0;
    const char* end = hp->port.data() + hp->port.size();
    auto [p, ec] = std::from_chars(hp->port.data(), end, port);
    // The whole text must be digits: "80x" stops before end, and "-1" or "+80" fails at the sign.
    // The range check makes the narrowing below lossless.
    if (ec != std::errc() || p != end || port > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

}  // namespace qv
