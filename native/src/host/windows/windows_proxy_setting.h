#pragma once
// Windows backend, private: reading the system's proxy setting texts.
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::host::win {

// The proxy for a request with this scheme and host under a proxy list as Windows
// writes it ("host:port", or "http=host:port;https=host:port", entries separated by
// ';' or spaces) and a bypass list ("*.example.com;<local>"): "http://host:port", or
// nullopt for a direct connection.
std::optional<std::string> proxy_from_setting(std::wstring_view proxy_list, std::wstring_view bypass_list,
                                              std::string_view scheme, std::string_view host);

}  // namespace zelvo::host::win
