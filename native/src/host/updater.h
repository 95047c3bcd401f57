#pragma once
// The updater without its window: release manifest, version order, the offer's
// texts, and download-and-check of a package. The dialog lives in gtk_updater.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/origin_map.h"
#include "host/updater_signature.h"
#include "main/result.h"

namespace zelvo::host::updater {

// Dotted numeric versions ("1.2.4"); missing parts count as 0.
std::optional<std::vector<long>> parse_version(std::string_view text);
// <0, 0, >0 as a is older than, equal to or newer than b. Both must parse.
int compare_versions(const std::vector<long>& a, const std::vector<long>& b);

struct ReleasePackage {
  std::string url;        // https
  std::string signature;  // the package's .minisig file, as text
};

// docs/updates.md describes the format.
struct Manifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::map<std::string, ReleasePackage> platforms;
};
Result<Manifest> parse_manifest(std::string_view json_text);

// This build's key in a manifest's "platforms": "linux-x86_64", "windows-x86_64", ...
std::string current_platform();

std::string dialog_title();
std::string dialog_text(std::string_view new_version, std::string_view notes);

struct UpdaterConfig {
  std::vector<std::string> manifest_urls;  // tried in order
  std::string current_version;
  std::string platform;
  OriginMap map;  // development only: where outside URLs are sent
  std::chrono::milliseconds manifest_timeout{30'000};
  std::chrono::milliseconds download_timeout{30 * 60'000};
  size_t max_package_bytes = size_t{1} << 30;
};
// The built-in endpoints on the update host, this version and platform; with
// dev_mode the development origin map.
UpdaterConfig default_updater_config(bool dev_mode);

struct Offer {
  std::string version;
  std::string notes;
  ReleasePackage package;
};

// Reads the manifest endpoints in order; the first that answers a manifest with a
// package for this platform decides. nullopt: nothing newer is offered. An error
// when no endpoint answered a usable manifest (each endpoint's failure is named).
Result<std::optional<Offer>> check_for_update(const UpdaterConfig& config);

// Downloads the offered package into `path` and checks its signature; the file is
// removed again when anything fails.
Status download_package(const UpdaterConfig& config, const Offer& offer, const PublicKey& key,
                        const std::filesystem::path& path);

}  // namespace zelvo::host::updater
