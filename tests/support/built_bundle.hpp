// Test helper: the images the release tooling built beside the tests, loaded as the assistant
// built in the same folder loads them (embedded manifest, "helper-images" beside the program).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/embedded.hpp"
#include "images/image_bundle.hpp"

inline std::shared_ptr<qv::imageBundle> builtBundle() {
    const qv::BundleLoad load =
        qv::loadImageBundleFrom(qv::embeddedImageManifest(), qv::embeddedHelperPayload(), true, [] {
            return qv::Result<std::string>(std::string(QV_BINARY_DIR) + "/quorvia-helper-setup");
        });
    if (!load.bundle)
        ADD_FAILURE() << "no built image bundle: " << (load.error ? load.error->message() : "");
    return load.bundle;
}
