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
[[nodiscard]] Status validateSelection(std::string_view platform, const normalisedSelection& sel);

// What the session knows when the install request comes in.
struct installFacts {
    std::string platform;
    std::string host;
    std::string docker;                   // the docker client's path on the NAS
    std::shared_ptr<imageBundle> images;  // the prebuilt images; null: the NAS builds the image
    std::string token;                    // the new helper's access key
};

// A checked installation. Made only by make, so its selection is normal and valid and its
// pairing record agrees with it.
class installPlan {
  public:
    // Normalises and checks the selection once; the record gets the default install root.
    [[nodiscard]] static Result<installPlan> make(selection sel, installFacts facts);

    const normalisedSelection& chosen() const { return sel_; }
    // The pairing record as the page receives it at the end of a run.
    const pairing& record() const { return record_; }
    const std::string& platform() const { return record_.Platform; }
    const std::string& docker() const { return docker_; }
    // The image choice: the bundle to pick the prebuilt image from, or null for the build path.
    const std::shared_ptr<imageBundle>& images() const { return images_; }

    // The run's findings on the NAS: the install root it resolved, the graphics device offered
    // to the container.
    void setInstallRoot(std::string root) { record_.Project = std::move(root); }
    void setRenderDevice(std::string device) { record_.RenderDevice = std::move(device); }

  private:
    installPlan(normalisedSelection sel, pairing record, std::string docker,
                std::shared_ptr<imageBundle> images)
        : sel_(std::move(sel)),
          record_(std::move(record)),
          docker_(std::move(docker)),
          images_(std::move(images)) {}

    normalisedSelection sel_;
    pairing record_;
    std::string docker_;
    std::shared_ptr<imageBundle> images_;
};

}  // namespace qv
