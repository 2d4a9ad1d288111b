// The status page's file (host/http/page/status.html), built into the
// program as bytes by the build (cmake/EmbedFile.cmake).
#pragma once

#include <cstddef>

namespace kelvaro::host {

extern const char kStatusPageHtml[];
extern const std::size_t kStatusPageHtmlSize;

}  // namespace kelvaro::host
