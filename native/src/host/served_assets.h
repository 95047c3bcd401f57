#pragma once
// The pages, scripts and style sheet the window shows, served from the program's
// own origin. Stored brotli-compressed in the executable; decompressed when served.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelvo::host {

struct ServedAsset {
  std::string content_type;
  std::string body;
};

struct EmbeddedAsset {
  std::string_view path;
  const unsigned char* data;  // brotli stream
  std::size_t size;
};

// The table generated at build time (one entry per path of config::kAssetPaths).
std::span<const EmbeddedAsset> embedded_assets();

// The asset for a request path such as "/login.html"; nullopt for any other path.
std::optional<ServedAsset> find_asset(std::string_view path);

// Development: the same paths read from the page sources folder (src/), assembled as
// the build does: setup.js after shared/agent-models.js; dashboard.js from the QR
// encoder (../node_modules/qrcode-generator), shared/agent-models.js and
// dashboard/*.js in file-name order.
std::optional<ServedAsset> find_asset_in_dir(const std::filesystem::path& dir, std::string_view path);

std::string_view content_type_for(std::string_view path);

}  // namespace zelvo::host
