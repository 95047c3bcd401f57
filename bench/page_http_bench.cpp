// Page-side HTTP client overhead: page_http_fetch (allow-list, origin map, one easy
// handle per request, UTF-8 decoding, the nesting check) and the answer text handed
// to the page, against a bare libcurl GET of the same loopback answer. Prints median
// and 95th percentile per request, and the ratio for the 1 MB body.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../native/tests/loopback_http_server.h"
#include "host/page_api.h"
#include "host/page_http.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double median_ms, p95_ms;
};

template <class F>
Figures measure(int runs, F&& once) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    once();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 95 / 100]};
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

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

  double one_mb_ratio = 0;
  std::printf("page-side HTTP client, sequential requests to a loopback server\n");
  for (auto [path, runs] : {std::pair<std::string, int>{"/small", 400}, {"/large", 40}}) {
    std::string body_size = std::to_string((path == "/large" ? large : small).size());
    auto page = measure(runs, [&] {
      auto out = zelvo::host::page_http_fetch({{"url", "https://api.openai.com" + path}});
      if (!out.resolved) std::fprintf(stderr, "failed: %s\n", out.error.c_str());
      std::string answer = zelvo::host::http_answer(out.status == 200, out.status, out.as_text, std::move(out.body));
      if (answer.size() < 10) std::fprintf(stderr, "short answer\n");
    });
    auto bare = measure(runs, [&] {
      CURL* e = curl_easy_init();
      std::string url = server.origin() + path;
      curl_easy_setopt(e, CURLOPT_URL, url.c_str());
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
      curl_easy_perform(e);
      curl_easy_cleanup(e);
    });
    if (path == "/large") one_mb_ratio = page.median_ms / bare.median_ms;
    std::printf("%-7s body %8s bytes  page_http_fetch median %.3f ms p95 %.3f ms | bare libcurl median %.3f ms p95 %.3f ms | ratio %.2fx\n",
                path.c_str(), body_size.c_str(), page.median_ms, page.p95_ms, bare.median_ms, bare.p95_ms,
                page.median_ms / bare.median_ms);
  }
  std::printf("1 MB JSON body: page-side client / bare libcurl = %.2fx\n", one_mb_ratio);
  return 0;
}
