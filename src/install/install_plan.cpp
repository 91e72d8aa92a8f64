// The normal form of the user's choice, the checks that decide whether it can be installed, and
// the one plan an installation runs from.
#include "install/install_plan.hpp"

#include "inspection/install_location.hpp"
#include "inspection/media.hpp"

namespace qv {

namespace {

constexpr const char* kPortMessage =
    "Bitte einen freien Port von 1024 bis 65535 wählen; 9488 ist reserviert.";
constexpr const char* kNoFolderMessage = "Bitte mindestens einen Medienordner auswählen.";
constexpr const char* kColonMessage =
    "Ordnernamen mit Doppelpunkt oder Komma können noch nicht verwendet werden.";
constexpr const char* kEmptyFolderMessage = "Ungültiger Medienordner.";
constexpr const char* kOverlapMessage = "Bitte getrennte Film- und Serienordner wählen.";

// True when one container path equals the other or lies below it, compared at whole components.
bool nested(std::string_view a, std::string_view b) {
    if (a == b)
        return true;
    // The longer-than test keeps the index inside the string, and the slash test keeps siblings
    // apart: "/media/Film2" starts with "/media/Film" but has "2" where a slash must be, so it
    // does not lie below it.
    auto below = [](std::string_view inner, std::string_view outer) {
        return inner.size() > outer.size() && inner.starts_with(outer) &&
               inner[outer.size()] == '/';
    };
    return below(a, b) || below(b, a);
}

}  // namespace

normalisedSelection normalise(selection sel) {
    // A filled list wins over the single value, which counts only when the list is empty.
    if (sel.MovieFolders.empty() && !sel.Movies.empty())
        sel.MovieFolders = {sel.Movies};
    if (sel.SeriesFolders.empty() && !sel.Series.empty())
        sel.SeriesFolders = {sel.Series};
    // Overwrites the single value from the list: Movies "A" with MovieFolders "B", "C" ends as
    // Movies "B". Must follow the fallback above, or a lone single value would be lost.
    sel.Movies = sel.MovieFolders.empty() ? std::string() : sel.MovieFolders.front();
    sel.Series = sel.SeriesFolders.empty() ? std::string() : sel.SeriesFolders.front();
    return normalisedSelection(std::move(sel));
}

std::vector<std::string> normalisedSelection::folders() const {
    std::vector<std::string> all = sel_.MovieFolders;
    all.insert(all.end(), sel_.SeriesFolders.begin(), sel_.SeriesFolders.end());
    return all;
}

Status validateSelection(nasPlatform platform, const normalisedSelection& n) {
    // The port is still 64 bits wide here, so an oversized number is refused before make narrows
    // it to int.
    if (n.port() < 1024 || n.port() > 65535 || n.port() == 9488)
        return fail(kPortMessage);
    if (n.movies().empty() && n.series().empty())
        return fail(kNoFolderMessage);

    const std::vector<std::string> all = n.folders();
    std::vector<std::string> containerPaths;
    containerPaths.reserve(all.size());
    // Within one folder a mapping error is reported before a colon or comma. One path is added per
    // folder, so containerPaths[i] belongs to all[i] in the loop below.
    for (const std::string& f : all) {
        auto mapped = mediaPath(platform, f);
        if (!mapped)
            return fail(mapped.error());
        if (f.find_first_of(":,") != std::string::npos)
            return fail(kColonMessage);
        containerPaths.push_back(*mapped);
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].empty())
            return fail(kEmptyFolderMessage);
        for (std::size_t j = 0; j < i; ++j) {
            if (all[j].empty())
                continue;
            // Compares what the container would see, not the NAS paths, and pairs each folder with
            // the earlier ones across both lists. A duplicate, or two movie folders inside one
            // another, is therefore refused like a movie and series overlap.
            if (nested(containerPaths[i], containerPaths[j]))
                return fail(kOverlapMessage);
        }
    }
    return {};
}

Result<installPlan> installPlan::make(selection sel, installFacts facts) {
    normalisedSelection n = normalise(std::move(sel));
    // Must precede the mounts: the loop below dereferences mediaPath's result without testing it.
    if (auto st = validateSelection(facts.platform, n); !st)
        return fail(st.error());
    std::vector<mediaMount> mounts;
    // The pairs hold pointers into n, so n may be moved away only after this loop. Movies come
    // first, the same order as folders().
    for (const auto& [folders, series] :
         {std::pair{&n.movieFolders(), false}, std::pair{&n.seriesFolders(), true}}) {
        for (const std::string& folder : *folders) {
            // Checked above: every chosen folder maps.
            mounts.push_back({folder, *mediaPath(facts.platform, folder), series});
        }
    }
    pairing record;
    record.Schema = 1;
    record.Platform = std::string(platformName(facts.platform));
    record.Host = std::move(facts.host);
    // Loses nothing, since validation has capped the port at 65535.
    record.Port = static_cast<int>(n.port());
    record.Token = std::move(facts.token);
    // Derived from the platform and the first folder of each kind only; further folders do not
    // influence the root.
    record.Project = installRoot(facts.platform, n.movies(), n.series());
    record.Movies = n.movies();
    record.Series = n.series();
    record.MovieFolders = n.movieFolders();
    record.SeriesFolders = n.seriesFolders();
    // The record and mounts hold their own copies of the folder names, so n can be given up here.
    return installPlan(std::move(n), facts.platform, std::move(record), std::move(mounts),
                       std::move(facts.images));
}

}  // namespace qv
