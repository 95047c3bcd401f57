// The native part of the page-side HTTP client: page_http_fetch (allow-list, origin
// map, one easy handle per request, UTF-8 decoding, the nesting check) and the answer
// text handed to the web view, against a bare libcurl GET that keeps the body, of the
// same loopback answer, the two alternating request by request so that a busy machine
// weighs on both alike. Prints median and 95th percentile per request and both ratios.
// What the page waits for (the bridge and the page's parse too) is host_page_http.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "../native/tests/loopback_http_server.h"
#include "host/page_api.h"
#include "host/page_http.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double median_ms, p95_ms;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 95 / 100]};
}

// Runs a and b in turn `runs` times (after one warm-up each); figures of each.
template <class A, class B>
std::pair<Figures, Figures> measure(int runs, A&& a, B&& b) {
  std::vector<double> ta, tb;
  a();
  b();
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    a();
    auto t1 = Clock::now();
    b();
    auto t2 = Clock::now();
    ta.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    tb.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  return {figures(std::move(ta)), figures(std::move(tb))};
}

size_t keep(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

int main() {
  std::string small = R"({"choices":[{"message":{"role":"assistant","content":"Olá! Como posso ajudar?"}}]})";
  std::string large = "[";
  for (int i = 0; i < 20000; ++i) large += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"name":"Produto exemplo","price":19.9})";
  large += "]";
  zelvo::testing::LoopbackHttpServer server([&](const zelvo::testing::LoopbackRequest& r) {
    return zelvo::testing::LoopbackResponse{200, {{"Content-Type", "application/json"}}, r.target == "/large" ? large : small};
  });
  std::string map = "https://api.openai.com=" + server.origin();
  ::setenv("ZELVO_ORIGIN_MAP", map.c_str(), 1);
  zelvo::host::configure_page_http(true);

  Figures one_mb_page{}, one_mb_bare{};
  std::printf("page-side HTTP client, sequential requests to a loopback server\n");
  for (auto [path, runs] : {std::pair<std::string, int>{"/small", 400}, {"/large", 200}}) {
    std::string body_size = std::to_string((path == "/large" ? large : small).size());
    auto [page, bare] = measure(runs, [&] {
      auto out = zelvo::host::page_http_fetch({{"url", "https://api.openai.com" + path}});
      if (!out.resolved) std::fprintf(stderr, "failed: %s\n", out.error.c_str());
      std::string answer = zelvo::host::http_answer(out.status == 200, out.status, out.as_text, std::move(out.body));
      if (answer.size() < 10) std::fprintf(stderr, "short answer\n");
    }, [&] {
      CURL* e = curl_easy_init();
      std::string url = server.origin() + path;
      curl_easy_setopt(e, CURLOPT_URL, url.c_str());
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      std::string body;
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, keep);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
      curl_easy_perform(e);
      curl_easy_cleanup(e);
      if (body.size() < 10) std::fprintf(stderr, "short body\n");
    });
    if (path == "/large") {
      one_mb_page = page;
      one_mb_bare = bare;
    }
    std::printf("%-7s body %8s bytes  page_http_fetch median %.3f ms p95 %.3f ms | libcurl keeping the body median %.3f ms p95 %.3f ms | "
                "ratio median %.2fx p95 %.2fx\n",
                path.c_str(), body_size.c_str(), page.median_ms, page.p95_ms, bare.median_ms, bare.p95_ms,
                page.median_ms / bare.median_ms, page.p95_ms / bare.p95_ms);
  }
  std::printf("1 MB JSON body: native part / libcurl keeping the body = median %.2fx, p95 %.2fx \n",
              one_mb_page.median_ms / one_mb_bare.median_ms, one_mb_page.p95_ms / one_mb_bare.p95_ms);
  return 0;
}
