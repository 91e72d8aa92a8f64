// The normal form of the user's choice and the checks that decide whether it can be installed.
#include "install/selection_rules.hpp"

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
    // The size test comes first because it keeps inner[outer.size()] inside the string. The slash
    // test is what separates siblings that share a prefix: "/m/films2" starts with "/m/films" but
    // has '2' at that index, so it is not below it, while "/m/films/kids" is.
    auto below = [](std::string_view inner, std::string_view outer) {
        return inner.size() > outer.size() && inner.starts_with(outer) &&
               inner[outer.size()] == '/';
    };
    return below(a, b) || below(b, a);
}

}  // namespace

// The lists win over the single values: Movies "A" with MovieFolders {"B", "C"} ends as Movies
// "B", and "A" is dropped. A second pass changes nothing, so callers may pass a selection that is
// already normalised.
selection normalise(selection sel) {
    if (sel.MovieFolders.empty() && !sel.Movies.empty())
        sel.MovieFolders = {sel.Movies};
    if (sel.SeriesFolders.empty() && !sel.Series.empty())
        sel.SeriesFolders = {sel.Series};
    sel.Movies = sel.MovieFolders.empty() ? std::string() : sel.MovieFolders.front();
    sel.Series = sel.SeriesFolders.empty() ? std::string() : sel.SeriesFolders.front();
    return sel;
}

std::vector<std::string> folders(const selection& sel) {
    const selection n = normalise(sel);
    std::vector<std::string> all = n.MovieFolders;
    all.insert(all.end(), n.SeriesFolders.begin(), n.SeriesFolders.end());
    return all;
}

// The order of the checks decides which message the user sees when several things are wrong; the
// port comes first.
Status validateSelection(std::string_view platform, const selection& sel) {
    const selection n = normalise(sel);
    if (n.Port < 1024 || n.Port > 65535 || n.Port == 9488)
        return fail(kPortMessage);
    if (n.Movies.empty() && n.Series.empty())
        return fail(kNoFolderMessage);

    // containerPaths stays parallel to this list, index for index, which the pair check below
    // relies on.
    const std::vector<std::string> all = folders(n);
    std::vector<std::string> containerPaths;
    containerPaths.reserve(all.size());
    for (const std::string& f : all) {
        auto mapped = mediaPath(platform, f);
        if (!mapped)
            return fail(mapped.error());
        if (f.find_first_of(":,") != std::string::npos)
            return fail(kColonMessage);
        containerPaths.push_back(*mapped);
    }
    // Compares each folder with the ones before it, so three folders give the pairs (1,0), (2,0)
    // and (2,1). Movies and series share one list, so two nested movie folders or the same folder
    // chosen twice are refused as well.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].empty())
            return fail(kEmptyFolderMessage);
        for (std::size_t j = 0; j < i; ++j) {
            if (all[j].empty())
                continue;
            if (nested(containerPaths[i], containerPaths[j]))
                return fail(kOverlapMessage);
        }
    }
    return {};
}

}  // namespace qv
