#pragma once
// Strictly parsed http(s) URLs. The same parsed handle that a check looked at is
// the one libcurl sends, so a URL can never mean one thing to the check and
// another to the transfer.
#include <memory>
#include <string>
#include <string_view>

#include "main/result.h"

typedef struct Curl_URL CURLU;

namespace zelvo::host {

class Url {
 public:
  // Only absolute http and https URLs; spaces, control characters and other
  // schemes are refused.
  static Result<Url> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }  // lower case
  const std::string& host() const { return host_; }      // lower case ASCII as given
  int port() const { return port_; }                     // the scheme's default when absent
  bool has_userinfo() const { return has_userinfo_; }
  // Path and query as they travel (percent-encoded); the fragment is never sent.
  const std::string& path_and_query() const { return path_and_query_; }

  // scheme://host[:port], the port only when it is not the default one.
  std::string origin() const;
  // The whole URL without fragment.
  std::string text() const;
  // Origin and path without the query (queries may hold API keys): for logs.
  std::string for_log() const;

  // A new URL with this one's path and query on another origin.
  Result<Url> with_origin(std::string_view origin) const;

  CURLU* handle() const { return handle_.get(); }

 private:
  std::shared_ptr<CURLU> handle_;
  std::string scheme_, host_, path_and_query_, path_only_;
  int port_ = 0;
  bool has_userinfo_ = false;
};

int default_port(std::string_view scheme);
bool is_loopback_host(std::string_view host);

}  // namespace zelvo::host
