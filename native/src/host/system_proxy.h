#pragma once
// The proxy that the system's settings choose for a request, handed to libcurl.
// Linux: none here; libcurl reads the usual proxy variables itself. Windows: the
// user's Internet settings as WinHTTP reads them (a fixed proxy, or the automatic
// configuration script).
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::host {

struct SystemProxy {
  std::string url;  // "http://host:port", "https://…", "socks4://…" or "socks5://…"
  // The proxy may ask who the user is: answer with their own Windows logon
  // (Negotiate or NTLM), never with a stored password.
  bool user_logon = false;

  bool operator==(const SystemProxy&) const = default;
};

// The proxy for a request to `url` (scheme and host as parsed from it), or nullopt for
// a direct connection or when libcurl's own settings decide.
std::optional<SystemProxy> system_proxy_for(std::string_view scheme, std::string_view host, std::string_view url);

}  // namespace zelvo::host
