// One installation as the install request asks for it: the user's choice in its normal form,
// checked once, with the pairing record and the session's facts the run and every builder need.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/media_selection.hpp"
#include "core/platform.hpp"
#include "core/progress.hpp"
#include "images/image_bundle.hpp"

namespace qv {

class normalisedSelection;

// The normal form: a single movies/series value falls back into an empty list, and
// movies/series then hold the first element of their lists. The only way to a
// normalisedSelection.
normalisedSelection normalise(selection sel);

// A selection in its normal form; read-only, so it stays normal.
class normalisedSelection {
  public:
    const std::string& movies() const { return sel_.Movies; }
    const std::string& series() const { return sel_.Series; }
    std::int64_t port() const { return sel_.Port; }
    bool automatic() const { return sel_.Automatic; }
    const std::vector<std::string>& movieFolders() const { return sel_.MovieFolders; }
    const std::vector<std::string>& seriesFolders() const { return sel_.SeriesFolders; }

    // All chosen folders, movies first, empties and duplicates kept.
    std::vector<std::string> folders() const;

    // The whole choice, read-only, for the checks below this floor that read a selection.
    const selection& value() const { return sel_; }

  private:
    explicit normalisedSelection(selection sel) : sel_(std::move(sel)) {}
    friend normalisedSelection normalise(selection sel);

    selection sel_;
};

// The checks that decide whether the choice can be installed on this make of NAS, in their
// fixed order.
[[nodiscard]] Status validateSelection(nasPlatform platform, const normalisedSelection& sel);

// What the session knows when the install request comes in.
struct installFacts {
    nasPlatform platform = nasPlatform::ugreen;
    std::string host;
    std::shared_ptr<imageBundle> images;  // the prebuilt images; null: the NAS builds the image
    std::string token;                    // the new helper's access key
};

// One chosen folder and the path under which the helper container sees it.
struct mediaMount {
    std::string folder;     // on the NAS
    std::string container;  // "/media/<share>/…"
    bool series = false;    // a series folder (else movies)
};

// A checked installation. Made only by make, so its selection is normal and valid and its
// pairing record agrees with it; final once made.
class installPlan {
  public:
    // Normalises and checks the selection once; the record gets the default install root.
    [[nodiscard]] static Result<installPlan> make(selection sel, installFacts facts);

    const normalisedSelection& chosen() const { return sel_; }
    nasPlatform platform() const { return platform_; }
    // The pairing record with the default install root; the run hands the page this record with
    // the install root the NAS gave it.
    const pairing& record() const { return record_; }
    // Every chosen folder with its container path, movies first, in the order chosen.
    const std::vector<mediaMount>& mounts() const { return mounts_; }
    // The image choice: the bundle to pick the prebuilt image from, or null for the build path.
    const std::shared_ptr<imageBundle>& images() const { return images_; }

  private:
    installPlan(normalisedSelection sel, nasPlatform platform, pairing record,
                std::vector<mediaMount> mounts, std::shared_ptr<imageBundle> images)
        : sel_(std::move(sel)),
          platform_(platform),
          record_(std::move(record)),
          mounts_(std::move(mounts)),
          images_(std::move(images)) {}

    normalisedSelection sel_;
    nasPlatform platform_;
    pairing record_;
    std::vector<mediaMount> mounts_;
    std::shared_ptr<imageBundle> images_;
};

}  // namespace qv
