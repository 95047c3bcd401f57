#include "curl_transport.h"

namespace zelvo::host {

CurlTransport curl_transport_for(std::string_view scheme, std::string_view host, std::string_view url, bool loopback) {
  CurlTransport t;
  t.ssl_options = platform_ssl_options();
  // A proxy cannot reach this machine's loopback services.
  if (loopback) t.no_proxy = true;
  else t.proxy = system_proxy_for(scheme, host, url);
  return t;
}

void apply_curl_transport(CURL* easy, const CurlTransport& t) {
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, t.ssl_options);
  if (t.no_proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    return;
  }
  if (!t.proxy) return;
  curl_easy_setopt(easy, CURLOPT_PROXY, t.proxy->url.c_str());
  if (t.proxy->user_logon) {
    // More than one method: libcurl first asks without credentials and signs in only
    // when the proxy answers 407. ":" is the logged-on user, through SSPI.
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
    curl_easy_setopt(easy, CURLOPT_PROXYUSERPWD, ":");
  }
}

}  // namespace zelvo::host
