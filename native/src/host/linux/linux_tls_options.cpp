// Linux: OpenSSL's own defaults (the system's CA bundle; no revocation check).
#include "host/curl_transport.h"

namespace zelvo::host {

long platform_ssl_options() { return 0; }

}  // namespace zelvo::host
