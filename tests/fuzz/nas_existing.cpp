// The existing-installation survey as the installation runs it. The input holds the NAS's answers
// to its three listings, separated by NUL bytes (a part after the third is not used): "exists" for
// the install root, then "docker ps -a" lines of names and published ports; the root's mark
// ("mark\n" and its content); the containers' installer labels. A missing answer is empty. Any
// trace of the helper (its name in any letter case, or the helper port published) refuses the
// installation, unless the root is this installer's own unfinished one and the trace is its own
// labelled container.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "fuzz/fuzz_common.hpp"
#include "inspection/inspection_text.hpp"
#include "inspection/install_location.hpp"

namespace {

constexpr int kPort = 9487;

// A trace of the helper in these "name ports" lines, leaving out the helper container's own line
// when told.
bool traceOfHelper(std::string_view lines, bool skipOwn) {
    for (const std::string_view raw : qv::inspection::split(lines, '\n')) {
        const bool own = raw.substr(0, raw.find(' ')) == qv::kHelperContainerName;
        const std::string line = qv::lowerAscii(raw);
        if (!(skipOwn && own) && (line.find("quorvia") != std::string::npos ||
                                  line.find(":9487->") != std::string::npos))
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto answers =
        qv::inspection::split(std::string_view(reinterpret_cast<const char*>(data), size), '\0');
    const std::string_view listing = answers[0];
    const std::string_view mark = answers.size() > 1 ? answers[1] : std::string_view();
    const std::string_view labels = answers.size() > 2 ? answers[2] : std::string_view();

    FakeRemote nas;
    nas.on("printf exists", ok(std::string(listing)));
    nas.on("printf 'mark", ok(std::string(mark)));
    nas.on("", ok(std::string(labels)));
    auto found = qv::surveyExisting(qv::Context::background(), connectedTo(nas),
                                    "/volume1/docker/quorvia-helper", kPort);
    if (!qvfuzz::known(found))
        return 0;
    if (found->kind == qv::existingKind::none) {
        if (listing.starts_with("exists"))
            qvfuzz::broken("an install root that is there was taken for none");
        if (traceOfHelper(listing, false))
            qvfuzz::broken("a trace of the helper was let through");
        if (found->leftoverContainer || found->leftoverHoldsPort || !found->mark.empty())
            qvfuzz::broken("leftovers without an unfinished root");
        return 0;
    }
    // Continued: only this installer's own mark, and no trace of the helper but its own container.
    if (!listing.starts_with("exists") || !mark.starts_with("mark\n") ||
        !qv::isOwnUnfinishedMark(mark.substr(5)) || found->mark != mark.substr(5))
        qvfuzz::broken("an install root was continued without this installer's mark");
    if (traceOfHelper(listing.substr(6), found->leftoverContainer))
        qvfuzz::broken("a trace of another helper was let through");
    if (found->leftoverHoldsPort && !found->leftoverContainer)
        qvfuzz::broken("the port held by a container that is not there");
    return 0;
}
