// Stand-in used by the build only while the page-side HTTP client's own source is
// absent: every request is refused, so the rest of the host can be built and run.
#include "host/page_http.h"

namespace zelvo::host {

PageHttpOutcome page_http_fetch(const nlohmann::json&) {
  return {false, nullptr, "the page-side HTTP client is not part of this build"};
}

void configure_page_http(bool) {}

}  // namespace zelvo::host
