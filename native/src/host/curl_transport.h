#pragma once
// What every libcurl request of the program takes from the platform: its TLS checks
// and the system proxy. The account calls and the host's own HTTP client both use it.
#include <curl/curl.h>

#include <optional>
#include <string_view>

#include "host/system_proxy.h"

namespace zelvo::host {

struct CurlTransport {
  long ssl_options = 0;   // CURLOPT_SSL_OPTIONS
  bool no_proxy = false;  // this machine's own services: no proxy, whatever the settings say
  std::optional<SystemProxy> proxy;  // nullopt: libcurl's own choice (the proxy variables)
};

// The platform's CURLOPT_SSL_OPTIONS (a backend of each platform's folder).
long platform_ssl_options();

// The transport for one request; `loopback` when the host is this machine.
CurlTransport curl_transport_for(std::string_view scheme, std::string_view host, std::string_view url, bool loopback);

void apply_curl_transport(CURL* easy, const CurlTransport& transport);

}  // namespace zelvo::host
