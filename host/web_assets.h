// The web monitor's page, script, style and icon, compiled into plcctl
// from host/web/ at build time (embed_web_assets.cmake): the server reads
// no file at run time, so no path a request names reaches the file system.
#pragma once

#include <string_view>

namespace host {

struct WebAsset {
  std::string_view path;          // "/index.html"
  const char* content_type;       // "text/html; charset=utf-8"
  std::string_view body;
};

// The asset served at `path`, or null.
const WebAsset* find_web_asset(std::string_view path);

}  // namespace host
