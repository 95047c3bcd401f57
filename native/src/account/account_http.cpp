/*
 * Performs one account HTTP exchange on a single libcurl easy handle and follows redirects itself,
 * so that the credential rule can be checked at each hop. Every hop resets the handle and takes
 * its timeouts from what is left of a deadline fixed at the start. on_header and on_body fill a
 * fresh Hop with what that hop's response sends. The loop then reads the Hop and chooses one
 * result: answer too large, transport error, redirect (rewrite the method, check the origin, loop
 * again) or final answer. Limits are copied once per exchange under a mutex, so
 * set_account_http_limits only affects exchanges that start after it.
 */
#include "account_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>

#include "../host/curl_transport.h"

namespace zelvo::account {

namespace {

// redirects counts the hops already followed, so the eleventh redirect answer fails the call.
constexpr int kMaxRedirects = 10;

// Guarded by g_limits_mutex; readers take a copy through current_limits.
std::mutex g_limits_mutex;
AccountHttpLimits g_limits;

AccountHttpLimits current_limits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits;
}

// call_once makes curl_global_init run exactly once even when several threads start exchanges at
// the same time.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lowers only ASCII A–Z; bytes of 0x80 and above pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Only `s` is lowered, so `prefix` must already be lower-case, e.g. "location:" matches "Location:
// /x".
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

// Header lines arrive ending in CRLF, so the back also drops \r and \n; the front drops only
// blanks and tabs.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct UrlParts {
  std::string url;  // normalised, absolute
  std::string scheme;
  std::string host;
  std::string port;  // the scheme's default port when none is written

  bool same_origin(const UrlParts& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
};

// Parses `target`, relative to `base` when one is given.
std::optional<UrlParts> parse_url(const std::string& target, const std::string* base = nullptr) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  if (base && curl_url_set(u.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, target.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts p;
  auto get = [&](CURLUPart part, std::string& out, unsigned flags = 0) {
    char* s = nullptr;
    if (curl_url_get(u.get(), part, &s, flags) != CURLUE_OK) return false;
    out = s;
    curl_free(s);
    return true;
  };
  // A URL with no host fails here; CURLU_DEFAULT_PORT fills in the scheme's port when none is
  // written.
  if (!get(CURLUPART_URL, p.url) || !get(CURLUPART_SCHEME, p.scheme) || !get(CURLUPART_HOST, p.host) ||
      !get(CURLUPART_PORT, p.port, CURLU_DEFAULT_PORT))
    return std::nullopt;
  // Lowered so that case differences in the scheme or host cannot make same_origin fail.
  p.scheme = lower(p.scheme);
  p.host = lower(p.host);
  return p;
}

std::string origin_text(const UrlParts& p) { return p.scheme + "://" + p.host + ":" + p.port; }

bool is_loopback(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the callbacks learn about one response.
struct Hop {
  // A new Hop is made for each hop, so nothing carries over from a redirect answer.
  bool read_body = true;
  long status = 0;
  bool head_done = false;
  bool stopped_after_head = false;
  std::string location;
  std::string content_type;
  std::string body;
  size_t head_bytes = 0;
  bool too_large = false;  // the head or the body passed kMaxAnswerBytes
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t len = size * n;
  // head_bytes is never reset at a status line, so 1xx heads count toward the limit too.
  hop->head_bytes += len;
  if (hop->head_bytes > kMaxAnswerBytes) {
    hop->too_large = true;
    return 0;
  }
  std::string_view line(data, len);
  // libcurl passes the heads of 1xx interim responses as well, so each status line clears what
  // came before. The code is the digits after the first space: "HTTP/1.1 302 Found" gives 302, and
  // no digits gives 0.
  if (starts_with_ci(line, "http/")) {  // a new status line (after 1xx or on its own)
    hop->status = 0;
    hop->location.clear();
    hop->content_type.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) code = code * 10 + (line[i] - '0');
      hop->status = code;
    }
    return len;
  }
  std::string_view t = trim(line);
  // A blank line ends a head; only a final head (status 200 or above) sets head_done.
  if (t.empty()) {
    if (hop->status >= 200) {
      hop->head_done = true;
      // Stop before the body when nobody reads it; a redirect's body is never read.
      if (!hop->read_body || (is_redirect(hop->status) && !hop->location.empty())) {
        hop->stopped_after_head = true;
        // Returning 0 aborts the transfer, so curl_easy_perform reports an error;
        // stopped_after_head lets the loop ignore that error.
        return 0;
      }
    }
    return len;
  }
  // 9 and 13 are the lengths of "location:" and "content-type:"; a later header of the same name
  // overwrites an earlier one.
  if (starts_with_ci(t, "location:")) hop->location = std::string(trim(t.substr(9)));
  else if (starts_with_ci(t, "content-type:")) hop->content_type = std::string(trim(t.substr(13)));
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  // Checked before appending, so the kept body never passes kMaxAnswerBytes; a chunk that would
  // cross the limit is dropped whole.
  if (hop->body.size() + size * n > kMaxAnswerBytes) {
    hop->too_large = true;
    return 0;  // stops the transfer: nothing more is read or kept
  }
  hop->body.append(data, size * n);
  return size * n;
}

AccountExchange failed(AccountExchange::Outcome outcome, std::string text) {
  AccountExchange x;
  x.outcome = outcome;
  x.error = std::move(text);
  return x;
}

}  // namespace

// False when either URL fails to parse; `to` is resolved against `from`.
bool credentials_may_follow(const std::string& from_url, const std::string& to_url) {
  auto from = parse_url(from_url);
  auto to = parse_url(to_url, &from_url);
  return from && to && from->same_origin(*to);
}

void set_account_http_limits(AccountHttpLimits limits) {
  std::lock_guard lock(g_limits_mutex);
  g_limits = limits;
}

AccountExchange account_exchange(const AccountRequest& request) {
  using Outcome = AccountExchange::Outcome;
  using clock = std::chrono::steady_clock;
  init_curl_once();
  const AccountHttpLimits limits = current_limits();
  const auto deadline = clock::now() + limits.total;

  auto first = parse_url(request.url);
  if (!first) return failed(Outcome::ConnectFailed, "URL using bad/illegal format or missing URL");
  // Every redirect is compared with this first origin, not with the previous hop.
  const UrlParts origin = *first;

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return failed(Outcome::ConnectFailed, "could not create an HTTP client");
  CURL* h = curl.get();

  UrlParts url = *first;
  std::string method = request.method;
  std::optional<std::string> body = request.json_body;

  for (int redirects = 0;; ++redirects) {
    // Recomputed on every hop and used to cap both timeouts, so all hops together stay within
    // limits.total.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0)
      return failed(Outcome::ConnectFailed,
                    "Operation timed out after " + std::to_string(limits.total.count()) + " milliseconds");

    Hop hop;
    hop.read_body = request.read_body;
    char errbuf[CURL_ERROR_SIZE] = {0};

    // Clears the previous hop's options, including its header list pointer, which is freed after
    // each perform.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, with the credential rule
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(limits.connect, left).count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // A proxy's CONNECT answer is no answer of the ERP's.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    // Transport settings are chosen per hop from the current URL, so a redirect to another host
    // gets its own.
    host::apply_curl_transport(h, host::curl_transport_for(url.scheme, url.host, url.url, is_loopback(url.host)));

    curl_slist* headers = nullptr;
    for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
    if (method == "POST") {
      if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
      else headers = curl_slist_append(headers, "Content-Type:");  // no body, so no form type either
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // The size is set before COPYPOSTFIELDS so libcurl copies exactly that many bytes; because
      // the data is copied, `body` may be reset later.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
      curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body ? body->c_str() : "");
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    // An empty "Expect:" stops libcurl from sending Expect: 100-continue with a POST.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);

    // Checked before rc, because the callbacks' return of 0 also makes rc an error. An overflow in
    // the head fails as a connection error, an overflow in the body as a reading error.
    if (hop.too_large)
      return failed(hop.head_done ? Outcome::ReadFailed : Outcome::ConnectFailed,
                    std::string(hop.head_done ? "the answer" : "the answer's head") + " is larger than " +
                        std::to_string(kMaxAnswerBytes) + " bytes");
    if (!hop.stopped_after_head && rc != CURLE_OK) {
      std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      // A timeout counts as a connection failure even after the head has arrived.
      bool before_head = !hop.head_done || rc == CURLE_OPERATION_TIMEDOUT;
      return failed(before_head ? Outcome::ConnectFailed : Outcome::ReadFailed, std::move(text));
    }

    if (is_redirect(hop.status) && !hop.location.empty()) {
      if (redirects == kMaxRedirects)
        return failed(Outcome::ConnectFailed, "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
      auto next = parse_url(hop.location, &url.url);
      // Only http and https may be followed, in line with CURLOPT_PROTOCOLS_STR.
      if (!next || (next->scheme != "http" && next->scheme != "https"))
        return failed(Outcome::ConnectFailed, "redirect to an unusable address: " + hop.location);
      // 303 turns anything but HEAD into a body-less GET; 301 and 302 do so only for POST; 307 and
      // 308 keep the method and the body.
      if ((hop.status == 303 && method != "HEAD") || ((hop.status == 301 || hop.status == 302) && method == "POST")) {
        method = "GET";
        body.reset();
      }
      // The password and the token go only where the call was addressed: the same
      // scheme, host and port.
      bool credentials = request.bearer || body.has_value();
      if (credentials && !next->same_origin(origin))
        return failed(Outcome::ConnectFailed, "redirect to " + origin_text(*next) +
                                                  " refused: sign-in credentials stay with " + origin_text(origin));
      // The new URL becomes the base for resolving the next Location.
      url = std::move(*next);
      continue;
    }

    // Any status that is not a followed redirect is an answer, 4xx and 5xx included, and so is a
    // redirect status with no Location.
    AccountExchange x;
    x.outcome = Outcome::Answered;
    x.status = hop.status;
    x.content_type = std::move(hop.content_type);
    x.body = std::move(hop.body);
    return x;
  }
}

}  // namespace zelvo::account
