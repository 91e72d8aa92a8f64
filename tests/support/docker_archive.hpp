// Image archives as Docker's "load" reads them (manifest.json, the configuration, one tar per
// layer), made in memory for the image tests: the facts that confirm an image come from here.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/hex.hpp"

namespace qvtest {

// One tar entry: a USTAR header and the data padded to whole blocks.
inline std::string tarEntry(const std::string& name, const std::string& data) {
    char h[512] = {};
    std::snprintf(h, 100, "%s", name.c_str());
    std::snprintf(h + 100, 8, "%07o", 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011lo", static_cast<unsigned long>(data.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = '0';
    std::memcpy(h + 257,
                "ustar\0"
                "00",
                8);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    std::string out(h, sizeof h);
    out += data;
    out.append((512 - data.size() % 512) % 512, '\0');
    return out;
}

inline std::string gzipped(const std::string& data) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("deflate");
    return out;
}

struct dockerArchive {
    std::string bytes;      // the archive file
    std::string imageID;    // "sha256:" + the configuration's digest
    nlohmann::json config;  // the configuration document
};

struct archiveShape {
    std::string architecture = "amd64";
    std::string os = "linux";
    std::vector<std::string> layerData = {"helper service files"};
    nlohmann::json containerConfig = {{"Cmd", {"node", "src/server.js"}},
                                      {"Env", {"NODE_ENV=production", "QV_PORT=9487"}},
                                      {"ExposedPorts", {{"9487/tcp", nlohmann::json::object()}}},
                                      {"WorkingDir", "/app"},
                                      {"Labels", {{"org.opencontainers.image.version", "1"}}}};
    std::vector<std::string> tags = {"quorvia-helper:test"};
    bool manifestLast = false;  // as Docker's own "save" orders it
    bool gzip = true;
    // Bytes of padding in an extra entry, to give the archive a size (0: none).
    std::size_t padding = 0;
    // The first layer's bytes differ from the digest the configuration names: the archive
    // describes its image, yet Docker's load refuses it.
    bool damagedLayer = false;
};

inline dockerArchive makeDockerArchive(const archiveShape& shape = {}) {
    std::vector<std::string> layers, diffIds;
    for (const auto& d : shape.layerData) {
        layers.push_back(tarEntry("blob", d) + std::string(1024, '\0'));
        diffIds.push_back("sha256:" + qv::sha256Hex(layers.back()));
    }
    if (shape.damagedLayer && !layers.empty())
        layers.front()[512] = static_cast<char>(layers.front()[512] ^ 1);
    nlohmann::json config = {{"architecture", shape.architecture},
                             {"os", shape.os},
                             {"created", "1970-01-01T00:00:00Z"},
                             {"config", shape.containerConfig},
                             {"rootfs", {{"type", "layers"}, {"diff_ids", diffIds}}}};
    const std::string configText = config.dump();
    const std::string configHex = qv::sha256Hex(configText);
    nlohmann::json manifest = nlohmann::json::array();
    nlohmann::json entry = {{"Config", configHex + ".json"}, {"RepoTags", shape.tags}};
    std::string body;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const std::string path = diffIds[i].substr(7) + "/layer.tar";
        entry["Layers"].push_back(path);
        body += tarEntry(path, layers[i]);
    }
    manifest.push_back(entry);
    const std::string head = tarEntry("manifest.json", manifest.dump());
    const std::string cfg = tarEntry(configHex + ".json", configText);
    std::string tar = shape.manifestLast ? cfg + body + head : head + cfg + body;
    if (shape.padding)
        tar += tarEntry("padding", std::string(shape.padding, 'p'));
    tar += std::string(1024, '\0');
    return {shape.gzip ? gzipped(tar) : tar, "sha256:" + configHex, config};
}

// Docker's answer to the confirmation: the storage driver's status, then the inspection as
// JSON, as either store writes it for the archive's image.
inline std::string dockerAnswer(const dockerArchive& a, bool containerdStore = false,
                                const std::string& id = "") {
    nlohmann::json inspect = {
        {"Id", id.empty() ? (containerdStore ? "sha256:" + std::string(64, '7') : a.imageID) : id},
        {"RepoTags", {"quorvia-helper:test"}},
        {"Os", a.config["os"]},
        {"Architecture", a.config["architecture"]},
        {"RootFS", {{"Type", "layers"}, {"Layers", a.config["rootfs"]["diff_ids"]}}},
        {"Config", a.config["config"]}};
    if (!containerdStore) {
        // The classic store writes every field of the container configuration.
        inspect["Config"]["Hostname"] = "";
        inspect["Config"]["AttachStdin"] = false;
        inspect["Config"]["Entrypoint"] = nullptr;
        inspect["Config"]["OnBuild"] = nullptr;
        inspect["Config"]["Volumes"] = nullptr;
    }
    const std::string status =
        containerdStore ? R"([["driver-type","io.containerd.snapshotter.v1"]])"
                        : R"([["Backing Filesystem","extfs"],["Supports d_type","true"]])";
    return status + "\n" + inspect.dump() + "\n";
}

}  // namespace qvtest
