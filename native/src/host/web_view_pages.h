#pragma once
// What the window decides about its pages, whatever the web view: the answer to a
// request for our own origin, and where a navigation may go.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::host {

struct PageResponse {
  int status = 404;
  std::string reason;
  std::string content_type;
  std::string body;
};

// The answer to a request for `uri` under `origin_prefix` ("app://localhost/"): the
// built-in asset (or, in development, the one in pages_dir) for the URI's path, its
// query and fragment left out; "Not Found" for any other path or origin.
PageResponse serve_page(std::string_view uri, std::string_view origin_prefix,
                        const std::optional<std::filesystem::path>& pages_dir);

// The response headers every answer carries, as an HTTP header block (CRLF between lines).
std::string page_response_headers(const PageResponse& response);

// The window shows only our own pages (they hold the page API) and inline documents;
// anything else goes to the system browser.
bool navigation_stays(std::string_view uri, std::string_view origin_prefix);

}  // namespace zelvo::host
