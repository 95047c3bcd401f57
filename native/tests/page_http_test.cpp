// The page-side HTTP client: allow-list, origin map, answer semantics, redirects.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "host/allow_list.h"
#include "host/http_client.h"
#include "host/origin_map.h"
#include "host/page_http.h"
#include "loopback_http_server.h"
#include "main/config.h"
#include "test_support.h"

namespace zelvo::host {
namespace {

using nlohmann::json;
using zelvo::testing::LoopbackHttpServer;
using zelvo::testing::set_env;
using zelvo::testing::unset_env;
using zelvo::testing::LoopbackRequest;
using zelvo::testing::LoopbackResponse;

const std::string kErp(config::kErpHost);

struct AllowCase {
  std::string url;
  bool allowed;
};

TEST(AllowList, TableOfUrls) {
  const AllowCase cases[] = {
      // each of the nine patterns, any path
      {"http://127.0.0.1:8000/api/morlane-ai/login", true},
      {"https://" + kErp + "/api/v1/customers?search=a", true},
      {"http://localhost:8080/instance/fetchInstances", true},
      {"http://127.0.0.1:8080/", true},
      {"https://api.openai.com/v1/chat/completions", true},
      {"https://generativelanguage.googleapis.com/v1beta/models/g:generateContent?key=k", true},
      {"https://docs.google.com/spreadsheets/d/x/export?format=csv", true},
      {"https://script.google.com/macros/s/x/exec", true},
      {"https://script.googleusercontent.com/macros/echo?user_content_key=x", true},
      // the default port written out, case in scheme and host
      {"https://api.openai.com:443/v1", true},
      {"HTTPS://API.OpenAI.COM/v1", true},
      {"http://LOCALHOST:8080/", true},
      // ports
      {"http://127.0.0.1:8081/", false},
      {"http://localhost:8081/", false},
      {"http://127.0.0.1/", false},
      {"http://localhost:8000/", false},
      {"https://api.openai.com:8443/", false},
      {"http://127.0.0.1:80000/", false},
      // schemes
      {"http://api.openai.com/v1", false},
      {"https://127.0.0.1:8000/", false},
      {"https://localhost:8080/", false},
      {"ws://127.0.0.1:8080/", false},
      {"ftp://127.0.0.1:8000/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/plain,hi", false},
      // user information and look-alike hosts
      {"https://api.openai.com@evil.example/", false},
      {"https://user:pw@api.openai.com/", false},
      {"http://127.0.0.1:8000@evil.example/", false},
      {"https://evil.example#@api.openai.com/", false},
      {"https://evil.example\\@api.openai.com/", false},
      {"https://api.openai.com.evil.example/", false},
      {"https://evil.example/https://api.openai.com/", false},
      {"https://api.openai.com./", false},
      {"https://\xC3\xA4pi.openai.com/", false},
      {"https://xn--pi-wka.openai.com/", false},
      {"https://\xEF\xBD\x81pi.openai.com/", false},  // full-width a
      {"http://[::1]:8080/", false},
      // not absolute URLs
      {"", false},
      {"127.0.0.1:8000/api", false},
      {"//api.openai.com/v1", false},
      {"/api/v1", false},
      {"http://localhost:8080/a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_allowed(c.url), c.allowed) << c.url;
}

TEST(OriginMap, ParsesLoopbackTargetsOnly) {
  std::vector<std::string> problems;
  auto map = OriginMap::parse(
      "https://api.openai.com=http://127.0.0.1:9101, https://docs.google.com=http://localhost:9102,"
      "https://script.google.com=https://evil.example,garbage,https://x.example/path=http://127.0.0.1:1",
      &problems);
  EXPECT_EQ(problems.size(), 3u);
  auto sent = map.route(*Url::parse("https://api.openai.com/v1/chat?x=1#frag"));
  EXPECT_EQ(sent.text(), "http://127.0.0.1:9101/v1/chat?x=1");
  EXPECT_EQ(map.route(*Url::parse("https://docs.google.com/a")).text(), "http://localhost:9102/a");
  EXPECT_EQ(map.route(*Url::parse("https://script.google.com/a")).text(), "https://script.google.com/a");
  // another port of the same host is another origin
  EXPECT_EQ(map.route(*Url::parse("https://api.openai.com:8443/a")).text(), "https://api.openai.com:8443/a");
  EXPECT_EQ(map.unroute(*Url::parse("http://127.0.0.1:9101/next?q")).text(), "https://api.openai.com/next?q");
  EXPECT_EQ(map.unroute(*Url::parse("http://127.0.0.1:9999/")).text(), "http://127.0.0.1:9999/");
}

TEST(OriginMap, ReadOnlyInDevelopmentMode) {
  set_env("ZELVO_ORIGIN_MAP", "https://api.openai.com=http://127.0.0.1:9101");
  configure_page_http(false);
  EXPECT_TRUE(active_origin_map()->empty());
  configure_page_http(true);
  EXPECT_FALSE(active_origin_map()->empty());
  unset_env("ZELVO_ORIGIN_MAP");
  configure_page_http(false);
  EXPECT_TRUE(active_origin_map()->empty());
}

TEST(Utf8Text, InvalidBytesAreReplaced) {
  EXPECT_EQ(decode_utf8_text("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(decode_utf8_text("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(decode_utf8_text("caf\xE9!"), "caf\xEF\xBF\xBD!");
  // a truncated three-byte sequence is one replacement; the next byte starts anew
  EXPECT_EQ(decode_utf8_text("\xE2\x82" "A"), "\xEF\xBF\xBD" "A");
  // overlong form and surrogate half
  EXPECT_EQ(decode_utf8_text("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(decode_utf8_text("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(decode_utf8_text("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

// Requests for api.openai.com and docs.google.com reach two loopback servers
// through the development origin map.
class PageHttp : public ::testing::Test {
 protected:
  static LoopbackResponse answer(const LoopbackRequest& r) {
    const std::string& t = r.target;
    if (t == "/json") return {200, {{"Content-Type", "application/json"}}, R"({"z":1,"a":[true,null],"m":"\u00e9"})"};
    if (t == "/empty200") return {200, {}, ""};
    if (t == "/empty204") return {204, {}, ""};
    if (t == "/html") return {200, {{"Content-Type", "text/html"}}, "<html><body>hi</body></html>"};
    if (t == "/err-text") return {500, {}, "Internal Server Error"};
    if (t == "/err-json") return {404, {}, R"({"error":"no such instance"})"};
    if (t == "/err-empty") return {502, {}, ""};
    if (t == "/latin1") return {200, {}, "caf\xE9"};
    if (t == "/bom-json") return {200, {}, "\xEF\xBB\xBF{\"a\":1}"};
    if (t == "/slow") return {200, {}, "{}", 3000};
    if (t == "/deep-json") return {200, {}, std::string(200, '[') + std::string(200, ']')};
    if (t == "/deep-error-json") return {500, {}, std::string(200, '[') + std::string(200, ']')};
    if (t == "/deep-error-text") return {500, {}, std::string(200, '[') + " not JSON"};
    if (t.starts_with("/filled/")) {  // /filled/<bytes>/<letter>: a JSON string of that size
      size_t n = std::stoul(t.substr(8));
      return {200, {}, "\"" + std::string(n - 2, t.back()) + "\""};
    }
    if (t == "/huge") return {200, {}, std::string(kMaxPageHttpAnswerBytes + 1, ' ')};
    if (t == "/echo") {
      json seen = {{"method", r.method}, {"body", r.body}};
      for (const auto& [k, v] : r.headers) seen["headers"][k] = v;
      return {200, {}, seen.dump()};
    }
    if (t == "/to-relative") return {302, {{"Location", "/json"}}, "moved"};
    if (t == "/to-docs") return {301, {{"Location", "https://docs.google.com/json"}}, ""};
    if (t == "/to-8081") return {302, {{"Location", "http://127.0.0.1:8081/json"}}, ""};
    if (t == "/to-outsider") return {307, {{"Location", outsider_origin + "/json"}}, ""};
    if (t == "/to-http-openai") return {302, {{"Location", "http://api.openai.com/json"}}, ""};
    if (t == "/to-file") return {302, {{"Location", "file:///etc/passwd"}}, ""};
    if (t == "/loop") return {302, {{"Location", "/loop"}}, ""};
    if (t == "/post-303") return {303, {{"Location", "/echo"}}, ""};
    if (t == "/post-307") return {307, {{"Location", "/echo"}}, ""};
    if (t == "/auth-to-docs") return {302, {{"Location", "https://docs.google.com/echo"}}, ""};
    return {404, {}, "not found"};
  }

  void SetUp() override {
    std::string map_text = "https://api.openai.com=" + openai.origin() + ",https://docs.google.com=" + docs.origin() +
                       ",https://script.google.com=http://127.0.0.1:" + std::to_string(closed_port());
    set_env("ZELVO_ORIGIN_MAP", map_text);
    configure_page_http(true);
  }
  void TearDown() override {
    unset_env("ZELVO_ORIGIN_MAP");
    configure_page_http(false);
  }

  // A port on which nothing listens.
  static int closed_port() {
    static int port = [] {
      LoopbackHttpServer s([](const LoopbackRequest&) { return LoopbackResponse{}; });
      return s.port();
    }();
    return port;
  }

  // As the page API sends it: the body apart, as JSON text.
  static PageHttpOutcome fetch(const std::string& url, json options = json::object()) {
    options["url"] = url;
    std::string body;
    if (auto b = options.find("body"); b != options.end()) {
      body = b->dump();
      options.erase(b);
    }
    return page_http_fetch(options, body);
  }
  static json data(const PageHttpOutcome& out) { return json::parse(out.body); }

  static inline std::string outsider_origin;
  LoopbackHttpServer outsider{[](const LoopbackRequest&) { return LoopbackResponse{200, {}, "{}"}; }};
  LoopbackHttpServer openai{answer};
  LoopbackHttpServer docs{answer};

 public:
  PageHttp() { outsider_origin = outsider.origin(); }
};

struct AnswerCase {
  std::string path;
  json options;
  bool resolved;
  int status;
  std::string body;  // handed to the page as it came, as UTF-8
  bool as_text;
};

TEST_F(PageHttp, AnswersByStatusAndBody) {
  const std::string json_body = R"({"z":1,"a":[true,null],"m":"\u00e9"})";
  const json text = {{"responseType", "text"}};
  const AnswerCase cases[] = {
      {"/json", {}, true, 200, json_body, false},
      {"/empty200", {}, true, 200, "", false},
      {"/empty204", {}, true, 204, "", false},
      {"/html", {}, true, 200, "<html><body>hi</body></html>", false},  // the page refuses it: not JSON
      {"/err-text", {}, true, 500, "Internal Server Error", false},
      {"/err-empty", {}, true, 502, "", false},
      {"/nowhere", {}, true, 404, "not found", false},
      {"/bom-json", {}, true, 200, R"({"a":1})", false},
      {"/html", text, true, 200, "<html><body>hi</body></html>", true},
      {"/json", text, true, 200, json_body, true},
      {"/latin1", text, true, 200, "caf\xEF\xBF\xBD", true},
      {"/to-relative", {}, true, 200, json_body, false},
      {"/to-docs", {}, true, 200, json_body, false},
      // Deeper than the bound: JSON fails as a transport failure; text that is not JSON stays text.
      {"/deep-json", {}, false, 0, "", false},
      {"/deep-error-json", {}, false, 0, "", false},
      {"/deep-error-text", {}, true, 500, std::string(200, '[') + " not JSON", true},
      {"/deep-json", text, true, 200, std::string(200, '[') + std::string(200, ']'), true},
  };
  for (const auto& c : cases) {
    auto out = fetch("https://api.openai.com" + c.path, c.options.is_null() ? json::object() : c.options);
    ASSERT_EQ(out.resolved, c.resolved) << c.path << " " << out.error;
    if (!c.resolved) {
      EXPECT_FALSE(out.error.empty());
      continue;
    }
    EXPECT_EQ(out.status, c.status) << c.path;
    EXPECT_EQ(out.body, c.body) << c.path;
    EXPECT_EQ(out.as_text, c.as_text) << c.path;
  }
}

TEST_F(PageHttp, AnswersHaveASizeBound) {
  auto out = fetch("https://api.openai.com/huge");
  EXPECT_FALSE(out.resolved);
  EXPECT_NE(out.error.find("too large"), std::string::npos) << out.error;
  // The largest media send the pages make, a 16 MB file as base64, goes out and its echo comes back.
  // Every byte of it: the answer's buffer is reserved from its length and filled as it arrives.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64(((16u << 20) + 2) / 3 * 4, 'A');
  for (size_t i = 0; i < b64.size(); ++i) b64[i] = alphabet[(i * 7 + i / 4096) % alphabet.size()];
  out = fetch("https://api.openai.com/echo", {{"method", "POST"}, {"body", {{"media", b64}}}});
  ASSERT_TRUE(out.resolved) << out.error;
  EXPECT_TRUE(data(out)["body"] == (json{{"media", b64}}.dump())) << "the echo came back changed";
}

TEST_F(PageHttp, AnswersInARecycledBufferAreTheirOwnBytesOnly) {
  // As the bridge does once an answer is delivered: its buffer may hold the next body.
  const std::pair<size_t, char> answers[] = {{1u << 20, 'a'}, {300u << 10, 'b'}, {(1u << 20) + 7, 'c'},
                                             {70u << 10, 'd'}, {3u << 20, 'e'}, {100, 'f'}, {1u << 20, 'g'}};
  for (const auto& [size, letter] : answers) {
    auto out = fetch("https://api.openai.com/filled/" + std::to_string(size) + "/" + letter);
    ASSERT_TRUE(out.resolved) << out.error;
    ASSERT_EQ(out.body.size(), size) << letter;
    EXPECT_EQ(out.body, "\"" + std::string(size - 2, letter) + "\"") << letter;
    recycle_body_buffer(std::move(out.body));
  }
}

TEST_F(PageHttp, RequestBodiesNestedTooDeepAreRefusedBeforeSending) {
  std::string deep = std::string(129, '[') + std::string(129, ']');
  std::string within = std::string(128, '[') + std::string(128, ']');
  json request = {{"url", "https://api.openai.com/echo"}, {"method", "POST"}};
  for (const std::string& body : {deep, std::string(50000, '[') + std::string(50000, ']'), std::string("{\"a\":")}) {
    auto out = page_http_fetch(request, body);
    EXPECT_FALSE(out.resolved) << body.substr(0, 10);
  }
  EXPECT_TRUE(openai.requests().empty());
  auto out = page_http_fetch(request, within);
  ASSERT_TRUE(out.resolved) << out.error;
  EXPECT_EQ(data(out)["body"], within);
}

TEST_F(PageHttp, SendsMethodHeadersAndJsonBody) {
  auto out = fetch("https://api.openai.com/echo",
                   {{"method", "post"}, {"headers", {{"Authorization", "Bearer t"}, {"apikey", "K"}}},
                    {"body", {{"model", "m"}, {"n", 1}}}});
  ASSERT_TRUE(out.resolved) << out.error;
  const json seen = data(out);
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["body"], R"({"model":"m","n":1})");
  EXPECT_EQ(seen["headers"]["content-type"], "application/json");
  EXPECT_EQ(seen["headers"]["authorization"], "Bearer t");
  EXPECT_EQ(seen["headers"]["apikey"], "K");
  EXPECT_EQ(seen["headers"]["host"], "127.0.0.1:" + std::to_string(openai.port()));

  out = fetch("https://api.openai.com/echo",
              {{"method", "PUT"}, {"headers", {{"Content-Type", "text/plain"}}}, {"body", "x"}});
  ASSERT_TRUE(out.resolved) << out.error;
  EXPECT_EQ(data(out)["method"], "PUT");
  EXPECT_EQ(data(out)["headers"]["content-type"], "text/plain");
  EXPECT_EQ(data(out)["body"], "\"x\"");

  out = fetch("https://api.openai.com/echo");
  ASSERT_TRUE(out.resolved) << out.error;
  EXPECT_EQ(data(out)["method"], "GET");
  EXPECT_FALSE(data(out)["headers"].contains("content-type"));
}

TEST_F(PageHttp, RefusesMalformedRequestsBeforeSending) {
  const json bad[] = {
      {{"url", "https://api.openai.com/echo"}, {"headers", {{"X-A", "1\r\nX-Injected: 2"}}}},
      {{"url", "https://api.openai.com/echo"}, {"headers", {{"Bad Name", "1"}}}},
      {{"url", "https://api.openai.com/echo"}, {"method", "GET /x"}},
      {{"url", "https://api.openai.com/echo"}, {"method", "CONNECT"}},
      {{"url", "https://api.openai.com/echo"}, {"responseType", "blob"}},
      {{"url", 5}},
      json::array(),
  };
  for (const auto& r : bad) {
    auto out = page_http_fetch(r);
    EXPECT_FALSE(out.resolved) << r.dump();
  }
  for (std::string_view body : {"not json", "{\"a\":1"}) {
    auto out = page_http_fetch({{"url", "https://api.openai.com/echo"}, {"method", "POST"}}, body);
    EXPECT_FALSE(out.resolved) << body;
  }
  EXPECT_TRUE(openai.requests().empty());
}

TEST_F(PageHttp, AllowListIsCheckedOnTheOriginalUrl) {
  // The loopback server's own address is not an allowed origin.
  auto out = fetch(openai.origin() + "/json");
  EXPECT_FALSE(out.resolved);
  EXPECT_TRUE(openai.requests().empty());
  out = fetch("http://127.0.0.1:8081/json");
  EXPECT_FALSE(out.resolved);
}

TEST_F(PageHttp, EveryRedirectHopIsChecked) {
  for (std::string path : {"/to-8081", "/to-outsider", "/to-http-openai", "/to-file"}) {
    auto out = fetch("https://api.openai.com" + path);
    EXPECT_FALSE(out.resolved) << path;
    EXPECT_NE(out.error.find("refused"), std::string::npos) << path << ": " << out.error;
  }
  EXPECT_TRUE(outsider.requests().empty());

  auto out = fetch("https://api.openai.com/loop");
  EXPECT_FALSE(out.resolved);
  EXPECT_EQ(openai.requests().size(), 4u + 11u);  // four refused hops' origins, then the first try and ten redirects
}

TEST_F(PageHttp, RedirectsRewriteMethodAsBrowsersDo) {
  json post = {{"method", "POST"}, {"body", {{"a", 1}}}, {"headers", {{"Authorization", "Bearer t"}}}};
  auto out = fetch("https://api.openai.com/post-303", post);
  ASSERT_TRUE(out.resolved) << out.error;
  EXPECT_EQ(data(out)["method"], "GET");
  EXPECT_EQ(data(out)["body"], "");
  EXPECT_FALSE(data(out)["headers"].contains("content-type"));

  out = fetch("https://api.openai.com/post-307", post);
  ASSERT_TRUE(out.resolved) << out.error;
  EXPECT_EQ(data(out)["method"], "POST");
  EXPECT_EQ(data(out)["body"], R"({"a":1})");
  EXPECT_EQ(data(out)["headers"]["authorization"], "Bearer t");

  // The token is not handed to another origin.
  out = fetch("https://api.openai.com/auth-to-docs", {{"headers", {{"Authorization", "Bearer t"}}}});
  ASSERT_TRUE(out.resolved) << out.error;
  EXPECT_FALSE(data(out)["headers"].contains("authorization"));
}

TEST_F(PageHttp, TimeOutAndRefusedConnectionReject) {
  auto start = std::chrono::steady_clock::now();
  auto out = fetch("https://api.openai.com/slow", {{"timeout", 0.5}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(out.resolved);
  EXPECT_NE(out.error.find("timed out"), std::string::npos) << out.error;
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_FALSE(out.quiet);

  out = fetch("https://script.google.com/macros/s/x/exec");
  EXPECT_FALSE(out.resolved);
  EXPECT_FALSE(out.error.empty());
  EXPECT_FALSE(out.quiet) << "an outside service that does not answer is worth a log line";

  // The gateway's readiness check before it runs: rejected, and expected (no log line).
  out = fetch("http://127.0.0.1:8080/");
  EXPECT_FALSE(out.resolved);
  EXPECT_TRUE(out.quiet) << out.error;
}

TEST_F(PageHttp, DiagnosticsLeaveQueriesOut) {
  auto out = fetch("https://script.google.com/exec?key=SECRET123");
  ASSERT_FALSE(out.resolved);
  EXPECT_EQ(out.error.find("SECRET123"), std::string::npos) << out.error;
}

}  // namespace
}  // namespace zelvo::host
