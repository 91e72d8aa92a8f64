// The page files served from the in-memory tree embedded at build time, as a standard static
// file server does: index, redirect of /index.html, content types, HEAD and byte ranges.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/embedded.hpp"
#include "http/message.hpp"

namespace qv {

// Content type by file name extension; unknown ones are served as bytes.
std::string_view contentTypeFor(std::string_view name);

// Answers a GET or HEAD for the decoded path (query is the raw query text, without "?").
// The caller has checked the method. HEAD is answered like GET here; the body is dropped later.
void serveStatic(httpResponse& w, const httpRequest& r, std::string_view path,
                 std::string_view query, std::span<const EmbeddedFile> files);

}  // namespace qv
