#pragma once
// The built-in configuration: everything fixed before the first page runs.
// Host names and the updater key come from the build settings, nowhere else.
#include <array>
#include <string>
#include <string_view>

#include "build_settings.h"

namespace zelvo::config {

inline constexpr std::string_view kProductName = "Zelvo+";
inline constexpr std::string_view kVersion = "1.2.4";
inline constexpr std::string_view kDescription =
    "Zelvo+ - Sistema de Atendimento Inteligente via WhatsApp integrado ao ERP Brenvik+";
inline constexpr std::string_view kBundleId = "com.erpbrenvikplus.zelvo-vove";
inline constexpr std::string_view kDatabaseFileName = "morlane_ai.db";

inline constexpr std::array<std::string_view, 8> kIconFiles = {
    "icons/32x32.png",  "icons/128x128.png", "icons/128x128@2x.png", "icons/256x256.png",
    "icons/512x512.png", "icons/icon.png",   "icons/icon.icns",      "icons/icon.ico"};

inline constexpr std::string_view kSidecarProgram = "binaries/whatsapp-server";

// Host names (build settings).
inline constexpr std::string_view kErpHost = ZELVO_ERP_HOST;
inline constexpr std::string_view kErpWebHost = ZELVO_ERP_WEB_HOST;
inline constexpr std::string_view kUpdateHost = ZELVO_UPDATE_HOST;
inline constexpr std::string_view kMakerSite = ZELVO_MAKER_SITE;
// minisign public key: base64 of the key file's two lines (152 characters).
inline constexpr std::string_view kUpdaterPublicKey = ZELVO_UPDATER_PUBKEY;

inline constexpr std::string_view kDevApiBase = "http://127.0.0.1:8000/api";
inline std::string production_api_base() { return "https://" + std::string(kErpHost) + "/api"; }

struct WindowConfig {
  std::string_view label;
  std::string_view first_page;
  std::string_view title;
  int width, height;
  int min_width, min_height;
  bool maximized;
};
inline constexpr WindowConfig kMainWindow{"main", "login.html", "Zelvo+", 1280, 860, 900, 650, true};

// The 14 pages and scripts served from the program's own origin.
inline constexpr std::array<std::string_view, 14> kAssetPaths = {
    "/login.html",   "/setup.html",      "/dashboard.html", "/styles.css",
    "/assets/icon.png", "/assets/icon.svg", "/login.js",    "/setup.js",
    "/dashboard.js", "/host-api.js",     "/evolution.js",   "/ai-engine.js",
    "/message-handler.js", "/rich-editor.js"};

// Page-side HTTP client allow-list: scheme, host, port (0 = the scheme's default), any path.
struct OriginPattern {
  std::string_view scheme;
  std::string_view host;
  int port;
};
inline constexpr std::array<OriginPattern, 9> kHttpAllowList = {{
    {"http", "127.0.0.1", 8000},
    {"https", kErpHost, 0},
    {"http", "localhost", 8080},
    {"http", "127.0.0.1", 8080},
    {"https", "api.openai.com", 0},
    {"https", "generativelanguage.googleapis.com", 0},
    {"https", "docs.google.com", 0},
    {"https", "script.google.com", 0},
    {"https", "script.googleusercontent.com", 0},
}};

inline constexpr std::string_view kOpenUrlPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

inline constexpr std::array<std::string_view, 2> kUpdateManifestPaths = {
    "/download/morlane/win/version.json", "/download/morlane/mac/version.json"};

}  // namespace zelvo::config
