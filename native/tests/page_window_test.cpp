// The window's portable logic, shared by the Linux and Windows hosts: serving our
// pages, the navigation rule, and the page API over posted messages (WebView2's
// channel) with one answer per call id.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/page_api.h"
#include "host/page_bridge.h"
#include "host/posted_channel.h"
#include "host/web_view_pages.h"

namespace {

using namespace zelvo::host;

// Each case feeds a URI and an origin prefix to serve_page. The expected results show how it
// resolves paths. A query or fragment is dropped before lookup: "dashboard.js?v=2#top" is served
// as JavaScript. The bare root, an unknown file and a "../" path are all 404. A host that only
// starts with the prefix's host is also 404. An empty prefix refuses even login.html.
TEST(ServePage, OurOriginsPathsOnlyWithoutQueryOrFragment) {
  struct Case {
    const char* uri;
    const char* prefix;
    int status;
    const char* type;
  };
  const Case cases[] = {
      {"app://localhost/login.html", "app://localhost/", 200, "text/html"},
      {"https://app.localhost/login.html", "https://app.localhost/", 200, "text/html"},
      {"https://app.localhost/dashboard.js?v=2#top", "https://app.localhost/", 200, "javascript"},
      {"https://app.localhost/styles.css#x", "https://app.localhost/", 200, "text/css"},
      {"https://app.localhost/", "https://app.localhost/", 404, "text/plain"},
      {"https://app.localhost/nope.html", "https://app.localhost/", 404, "text/plain"},
      {"https://app.localhost/../login.html", "https://app.localhost/", 404, "text/plain"},
      {"https://app.localhost.example.com/login.html", "https://app.localhost/", 404, "text/plain"},
      {"https://example.com/login.html", "https://app.localhost/", 404, "text/plain"},
      {"https://app.localhost/login.html", "", 404, "text/plain"},
  };
  for (const auto& c : cases) {
    PageResponse r = serve_page(c.uri, c.prefix, std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.uri;
    // The content type is matched as a substring, so a type with added parameters still passes;
    // every refusal is text/plain.
    EXPECT_NE(r.content_type.find(c.type), std::string::npos) << c.uri << ": " << r.content_type;
    if (c.status == 404) {
      EXPECT_EQ(r.reason, "Not Found");
      EXPECT_EQ(r.body, "Not Found");
    } else {
      EXPECT_EQ(r.reason, "OK");
      EXPECT_FALSE(r.body.empty()) << c.uri;
    }
  }
  // The header block is exactly two CRLF-joined lines with no trailing CRLF, and Cache-Control
  // forbids every kind of caching for served pages.
  PageResponse page = serve_page("https://app.localhost/login.html", "https://app.localhost/", std::nullopt);
  EXPECT_EQ(page_response_headers(page),
            "Content-Type: " + page.content_type + "\r\nCache-Control: no-cache, no-store, must-revalidate");
}

// Only https pages under the prefix, blob URLs of our origin, data: and about:blank stay in the
// window. A look-alike host, plain http, mailto and the empty string all go outside.
TEST(NavigationRule, OurPagesAndInlineDocumentsStayTheRestGoOutside) {
  const std::pair<const char*, bool> cases[] = {
      {"https://app.localhost/dashboard.html", true},
      {"blob:https://app.localhost/1234", true},
      {"data:text/html,hi", true},
      {"about:blank", true},
      {"https://app.localhost.example.com/", false},
      {"https://www.example.com/", false},
      {"http://app.localhost/login.html", false},
      {"mailto:someone@example.com", false},
      {"", false},
  };
  for (const auto& [uri, stays] : cases) EXPECT_EQ(navigation_stays(uri, "https://app.localhost/"), stays) << uri;
}

// The page side of the posted channel: what the adapter script posts.
std::string posted(long id, const std::string& text) {
  // The adapter's message is an object with a numeric id and a text string; its serialized form is
  // what handle_posted_message receives as the raw posted JSON.
  return nlohmann::json{{"id", id}, {"text", text}}.dump();
}

// The page API's routing with the platform stood in for: this test is the main
// thread, workers run at once, a started child says "ready", opened URLs are kept.
struct Page {
  PageBridge bridge;
  std::vector<std::string> opened;
  // Each posted reply is parsed here, so the tests compare JSON values instead of exact strings.
  std::vector<nlohmann::json> posts;  // what the host posted back, parsed
  // Invocations are queued, not answered, so each test decides when and in what order every call
  // responds.
  std::deque<zelvo::Invocation> calls;
  std::function<void(const std::string&)> post = [this](const std::string& json) {
    posts.push_back(nlohmann::json::parse(json));
  };
  Page() {
    bridge.page_key = "k3y";
    bridge.origin_prefix = "https://app.localhost/";
    // The handler only stores the invocation, so no answer exists until a test calls respond on
    // it.
    bridge.command_handler = [this](zelvo::Invocation inv) { calls.push_back(std::move(inv)); };
    // Both hand-offs run the function at once, so everything a send triggers finishes before send
    // returns.
    bridge.post_to_main = [](std::function<void()> fn) { fn(); };
    bridge.run_on_worker = [](std::function<void()> fn) { fn(); };
    bridge.spawn_child = [](const std::filesystem::path&, ChildEvents events) -> zelvo::Result<SpawnedChild> {
      events.on_stdout("ready");
      return SpawnedChild{7, 4242};
    };
    bridge.kill_child = [](std::uint64_t) { return zelvo::ok_status(); };
    bridge.open_in_browser = [this](const std::string& url) {
      opened.push_back(url);
      return zelvo::ok_status();
    };
    // Child events are wired to the same post callback as answers, so a child's output lands in
    // posts as an event entry.
    post_child_events(bridge, post);
  }
  void send(std::string_view source, const std::string& json) { handle_posted_message(bridge, source, json, post); }
  // The text is the page key, a JSON header and a newline, then the raw args. For example,
  // invoke("get_token", "{}") gives k3y{"cmd":"get_token","kind":"invoke"}, a newline and {}, with
  // the header keys sorted by nlohmann's default object map.
  std::string invoke(const std::string& cmd, const std::string& args) {
    return "k3y" + nlohmann::json{{"kind", "invoke"}, {"cmd", cmd}}.dump() + "\n" + args;
  }
};

constexpr const char* kDashboard = "https://app.localhost/dashboard.html";

TEST(PostedChannel, EachCallIsAnsweredUnderItsOwnIdWhateverTheOrder) {
  Page page;
  page.send(kDashboard, posted(1, page.invoke("get_setting", R"({"key":"a"})")));
  page.send(kDashboard, posted(2, page.invoke("get_token", "{}")));
  ASSERT_EQ(page.calls.size(), 2u);
  EXPECT_EQ(page.calls[0].name, "get_setting");
  EXPECT_EQ(page.calls[0].args, nlohmann::json({{"key", "a"}}));
  EXPECT_EQ(page.calls[1].name, "get_token");
  // Both calls have reached the handler, yet nothing is posted until a command responds.
  EXPECT_TRUE(page.posts.empty());  // nothing answers before the command does

  // Call 2 is answered before call 1, and the posts follow the order of the answers, not the order
  // of the sends. Each reply is tagged with its own id.
  page.calls[1].respond(zelvo::Answer{false, "not signed in"});
  // A control character and a quote survive the JSON round trip unchanged.
  page.calls[0].respond(zelvo::Answer{true, nlohmann::json{{"value", "x\u0001\"y"}}});
  // The second respond on call 1 adds no third post.
  page.calls[0].respond(zelvo::Answer{true, 2});  // a second answer is dropped
  ASSERT_EQ(page.posts.size(), 2u);
  EXPECT_EQ(page.posts[0], nlohmann::json({{"id", 2}, {"answer", error_answer("not signed in")}}));
  EXPECT_EQ(page.posts[1], nlohmann::json({{"id", 1}, {"answer", value_answer({{"value", "x\u0001\"y"}})}}));
}

// A light command is answered on the main thread at once; an answer that a worker
// gave before it, still on its way to the main thread, goes first.
TEST(PostedChannel, AnAnswerGivenOnTheMainThreadNeverOvertakesOneGivenBefore) {
  Page page;
  std::vector<std::function<void()>> queued;
  bool on_main = false;
  // Until on_main is set, hand-offs are held back. This models a worker's answer still travelling
  // to the main thread.
  page.bridge.post_to_main = [&](std::function<void()> fn) {
    if (on_main) fn();
    else queued.push_back(std::move(fn));
  };
  page.send(kDashboard, posted(1, page.invoke("get_setting", R"({"key":"a"})")));
  page.send(kDashboard, posted(2, page.invoke("get_token", "{}")));
  ASSERT_EQ(page.calls.size(), 2u);
  // The answer is held in the queue, so nothing is posted yet.
  page.calls[0].respond(zelvo::Answer{true, "first"});  // on the command worker
  EXPECT_TRUE(page.posts.empty());
  on_main = true;
  // An answer given on the main thread first flushes the pending answer for call 1, so ids come
  // out 1 then 2.
  page.calls[1].respond(zelvo::Answer{true, "second"});
  ASSERT_EQ(page.posts.size(), 2u);
  EXPECT_EQ(page.posts[0]["id"], 1);
  EXPECT_EQ(page.posts[1]["id"], 2);
  // Running the held hand-off afterwards posts nothing, because its answer was already delivered.
  for (auto& fn : queued) fn();  // the worker's own hand-off finds nothing left
  EXPECT_EQ(page.posts.size(), 2u);
}

TEST(PostedChannel, MessagesNotFromOurPageOrNotReadableAreRefusedUnderTheirId) {
  Page page;
  struct Case {
    std::string source, json, answer;
  };
  // The cases are: foreign origins; a wrong key (substr(3) drops "k3y" and "wrong" is put in
  // front); a non-string or missing text; an invoke without cmd; and an unknown kind. Each expects
  // exactly one error answer.
  const Case cases[] = {
      {"https://example.com/", posted(3, page.invoke("get_token", "{}")), std::string(kNotOurPage)},
      {"https://app.localhost.example.com/", posted(4, page.invoke("get_token", "{}")), std::string(kNotOurPage)},
      {kDashboard, posted(5, "wrong" + page.invoke("get_token", "{}").substr(3)), std::string(kNotOurPage)},
      {kDashboard, R"({"id":6,"text":12})", "malformed page API message"},
      {kDashboard, R"({"id":7})", "malformed page API message"},
      {kDashboard, posted(8, "k3y{\"kind\":\"invoke\"}\n{}"), "malformed page API message: no command"},
      {kDashboard, posted(9, "k3y{\"kind\":\"teleport\"}\n"), "unknown page API message: teleport"},
  };
  for (const auto& c : cases) {
    page.posts.clear();
    page.send(c.source, c.json);
    ASSERT_EQ(page.posts.size(), 1u) << c.json;
    // The expected id is read back from the message itself, so every refusal must carry the id the
    // page sent.
    auto id = nlohmann::json::parse(c.json)["id"];
    EXPECT_EQ(page.posts[0], nlohmann::json({{"id", id}, {"answer", error_answer(c.answer)}})) << c.json;
  }
  // No refused message reached the command handler.
  EXPECT_TRUE(page.calls.empty());

  // Without a call id nobody can be answered: the message is dropped, the host stays up.
  for (const char* json : {"", "[]", "{\"text\":\"x\"}", "{\"id\":\"1\",\"text\":\"x\"}", "nul"}) {
    page.posts.clear();
    page.send(kDashboard, json);
    EXPECT_TRUE(page.posts.empty()) << json;
  }
}

TEST(PostedChannel, FacilitiesAnswerAndChildEventsArePostedAsEvents) {
  Page page;
  // The spawn request carries a program path and a token; child events are keyed by that token.
  page.send(kDashboard, posted(11, "k3y" + nlohmann::json{{"kind", "spawn"}, {"program", "binaries/whatsapp-server"}, {"token", "t:1"}}.dump() + "\n"));
  ASSERT_EQ(page.posts.size(), 2u);
  // The event shape is [token, stream, line], posted under "event" with no id.
  EXPECT_EQ(page.posts[0], nlohmann::json::parse(R"({"event":["t:1","stdout","ready"]})"));
  EXPECT_EQ(page.posts[1], nlohmann::json({{"id", 11}, {"answer", value_answer({{"id", 7}, {"pid", 4242}})}}));

  page.posts.clear();
  // The URL goes straight to open_in_browser, and the call answers with a null value.
  page.send(kDashboard, posted(12, "k3y{\"kind\":\"open\",\"url\":\"https://www.example.com/\"}\n"));
  EXPECT_EQ(page.opened, std::vector<std::string>{"https://www.example.com/"});
  ASSERT_EQ(page.posts.size(), 1u);
  EXPECT_EQ(page.posts[0], nlohmann::json({{"id", 12}, {"answer", value_answer(nullptr)}}));

  // A refused request never leaves the machine and rejects as the HTTP client's failure.
  page.posts.clear();
  page.send(kDashboard, posted(13, "k3y{\"kind\":\"http\",\"request\":{\"url\":\"https://example.com/\"}}\n"));
  ASSERT_EQ(page.posts.size(), 1u);
  // The refused request gets the bare failure answer, not an error_answer with text.
  EXPECT_EQ(page.posts[0], nlohmann::json({{"id", 13}, {"answer", bare_failure_answer()}}));
}

TEST(PostedChannel, TheAdapterIsThePageApisChannelForOurTopLevelPagesOnly) {
  std::string channel = posted_channel_script("https://app.localhost");
  // The adapter posts only when the page's origin is exactly the given one and the page is the top
  // window, not a frame.
  EXPECT_NE(channel.find(R"(window.location.origin !== "https://app.localhost")"), std::string::npos);
  EXPECT_NE(channel.find("window.top !== window"), std::string::npos);
  // The script contains no '@' character.
  EXPECT_EQ(channel.find('@'), std::string::npos);
  std::string script = page_api_script("GW", "k3y", channel);
  // When a channel is passed in, page_api_script embeds it verbatim as the channel constant.
  EXPECT_NE(script.find("const channel = " + channel + ";"), std::string::npos);
  // The Linux page API keeps WebKit's own channel.
  EXPECT_NE(page_api_script("GW", "k3y").find("const channel = window.webkit && window.webkit.messageHandlers"),
            std::string::npos);
}

}  // namespace
