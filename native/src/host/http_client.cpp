#include "http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "curl_transport.h"

namespace zelvo::host {

namespace {

using Clock = std::chrono::steady_clock;

// A server's Content-Length is believed only this far when the caller set no bound.
constexpr size_t kReserveWithoutBound = 16u << 20;

// A large body is written once into memory just reserved for it: with huge pages
// that costs a fault per 2 MB instead of one per 4 KB, which on a virtual machine is
// most of the time a large answer takes.
void advise_huge_pages(std::string& buffer) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = 2u << 20;
  auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  std::uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
  std::uintptr_t to = (begin + buffer.capacity()) & ~(kHuge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)buffer;
#endif
}

// The spare buffer: medium bodies only. Below that the allocator's own memory is
// warm; above it the memory goes back to the system (and huge pages make it cheap).
constexpr size_t kSpareMin = 64u << 10;
constexpr size_t kSpareMax = 4u << 20;
struct Spare {
  std::mutex mutex;
  std::string buffer;
};
// Never destroyed: a worker may still be receiving while the process exits.
Spare& spare() {
  static Spare* kept = new Spare;
  return *kept;
}

std::string take_spare(size_t need) {
  if (need < kSpareMin) return {};
  Spare& s = spare();
  std::lock_guard lock(s.mutex);
  if (s.buffer.capacity() < need) return {};
  std::string out = std::move(s.buffer);
  s.buffer = std::string();
  out.clear();
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* easy = nullptr;
  std::string body;
  bool location_seen = false;
  bool decided = false;  // whether this answer's body is kept
  bool keep = true;
  bool too_large = false;
  bool sink_failed = false;
  size_t received = 0;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {  // a new answer head (after 1xx, or a new hop)
    t->location_seen = false;
    t->decided = false;
  } else if (line.size() > 9 && iequals(line.substr(0, 9), "location:")) {
    t->location_seen = true;
  }
  return size * count;
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->decided) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->keep = !(is_redirect_status(status) && t->location_seen);
    t->decided = true;
    // One allocation for a body of known size (room for the few bytes callers put in front).
    curl_off_t length = -1;
    if (t->keep && !t->request->on_body &&
        curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
      size_t cap = t->request->max_body_bytes ? t->request->max_body_bytes : kReserveWithoutBound;
      size_t need = std::min(static_cast<size_t>(length), cap) + 128;
      t->body = take_spare(need);
      if (t->body.capacity() < need) {
        t->body.reserve(need);
        advise_huge_pages(t->body);
      }
    }
  }
  if (!t->keep) return n;  // a redirect's body is never wanted
  t->received += n;
  if (t->request->max_body_bytes && t->received > t->request->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  if (t->request->on_body) {
    if (!t->request->on_body(std::string_view(data, n))) {
      t->sink_failed = true;
      return 0;
    }
  } else {
    t->body.append(data, n);
  }
  return n;
}

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

void recycle_body_buffer(std::string buffer) {
  if (buffer.capacity() < kSpareMin || buffer.capacity() >= kSpareMax) return;
  Spare& s = spare();
  std::lock_guard lock(s.mutex);
  if (buffer.capacity() > s.buffer.capacity()) s.buffer.swap(buffer);
}

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_not_listening(std::string_view error) {
  return error.find(curl_easy_strerror(CURLE_COULDNT_CONNECT)) != std::string_view::npos;
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<HttpHop> http_send_once(const Url& target, const HttpRequest& request) {
  http_global_init();
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(request.deadline - Clock::now());
  if (remaining.count() <= 0) return err("timed out");

  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  std::unique_ptr<CURLU, UrlFree> url(curl_url_dup(target.handle()));
  if (!easy || !url) return err("out of memory");
  CURL* e = easy.get();

  Transfer t;
  t.request = &request;
  t.easy = e;
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_CURLU, url.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for DNS time-outs
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  apply_curl_transport(e, curl_transport_for(target.scheme(), target.host(), target.text(),
                                             is_loopback_host(target.host())));

  const std::string& method = request.method;
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  std::unique_ptr<curl_slist, SlistFree> headers;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      headers.release();
      headers.reset(next);
    }
  };
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "content-type")) has_content_type = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  add("Expect:");  // no 100-continue round trip
  // libcurl would otherwise label a body as a form.
  if (!has_content_type) add("Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) {
    if (rc == CURLE_OPERATION_TIMEDOUT) return err("timed out");
    if (t.too_large) return err("answer too large");
    if (t.sink_failed) return err("could not store the answer");
    std::string text = error_text[0] ? error_text : curl_easy_strerror(rc);
    return err(text);
  }
  HttpHop hop;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &hop.status);
  char* redirect = nullptr;
  if (is_redirect_status(hop.status) && curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK &&
      redirect)
    hop.redirect_url = redirect;
  hop.body = std::move(t.body);
  return hop;
}

Result<HttpResponse> http_send(const Url& url, HttpRequest request, const OriginMap& map,
                               const std::function<bool(const Url&)>& allowed, int max_redirects) {
  Url current = url;
  for (int hop = 0;; ++hop) {
    if (!allowed(current)) return err("refused: " + current.for_log());
    auto answer = http_send_once(map.route(current), request);
    if (!answer) return answer.take_error();
    if (!answer->redirect_url) return HttpResponse{answer->status, std::move(answer->body), current};
    if (hop >= max_redirects) return err("too many redirects");
    auto next = Url::parse(*answer->redirect_url);
    if (!next) return err("refused redirect: " + next.error());
    Url checked = map.unroute(*next);
    long status = answer->status;
    // What browsers do: 303 turns into GET, and so do 301/302 after a POST.
    if ((status == 303 && request.method != "HEAD") ||
        ((status == 301 || status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.reset();
      std::erase_if(request.headers, [](const auto& h) { return iequals(h.first, "content-type"); });
    }
    // Credentials stay with the origin they were meant for.
    if (checked.origin() != current.origin())
      std::erase_if(request.headers, [](const auto& h) { return iequals(h.first, "authorization"); });
    current = std::move(checked);
  }
}

}  // namespace zelvo::host
