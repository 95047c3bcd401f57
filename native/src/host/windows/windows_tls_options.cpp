// Windows: Schannel checks the chain and the host name against the Windows
// certificate store (no CA bundle is built in, so a root the company installed for its
// TLS-inspecting proxy counts). Revocation is checked where it can be: behind such a
// proxy or an HTTPS-scanning antivirus the revocation servers are often out of reach,
// and a hard check would fail every request there.
#include "host/curl_transport.h"

namespace zelvo::host {

long platform_ssl_options() { return CURLSSLOPT_REVOKE_BEST_EFFORT; }

}  // namespace zelvo::host
