#pragma once
// Development-only map from outside origins to loopback origins, so tests can
// stand fakes in for outside services. Checks always run on the outside URL;
// only the place a request is sent to changes.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/http_url.h"

namespace zelvo::host {

class OriginMap {
 public:
  // "https://api.openai.com=http://127.0.0.1:9101,https://docs.google.com=http://127.0.0.1:9102".
  // Entries that are not origin=loopback-origin are skipped and described in `problems`.
  static OriginMap parse(std::string_view text, std::vector<std::string>* problems = nullptr);

  bool empty() const { return entries_.empty(); }

  // Where a request for `url` goes: the mapped loopback URL, or nullopt when its
  // origin is not mapped.
  std::optional<Url> to_target(const Url& url) const;
  // The outside URL that a loopback URL stands for (redirect targets), or nullopt.
  std::optional<Url> to_original(const Url& url) const;

  // The URL as it is sent: mapped when mapped, else unchanged.
  Url route(const Url& url) const { return to_target(url).value_or(url); }
  // The URL as it is checked: translated back when it is a mapped loopback URL.
  Url unroute(const Url& url) const { return to_original(url).value_or(url); }

 private:
  struct Origin {
    std::string scheme, host;
    int port;
    bool matches(const Url& url) const;
    std::string text() const;
  };
  struct Entry {
    Origin from, to;
  };
  std::vector<Entry> entries_;
};

// The map that ZELVO_ORIGIN_MAP describes when dev_mode, else an empty one. Problems
// with the variable go to standard error.
OriginMap origin_map_from_environment(bool dev_mode);

// Sets the active map from origin_map_from_environment.
void configure_origin_map(bool dev_mode);
// The map configured at start (empty until configured and in production).
std::shared_ptr<const OriginMap> active_origin_map();

}  // namespace zelvo::host
