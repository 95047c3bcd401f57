// Host facilities without a window: the gateway key file, the open-in-browser rule,
// the one program the pages may start, the page API's messages and answers, and the
// depth bound of every JSON text the host reads.
#include <gtest/gtest.h>

#include <random>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <regex>

#include "host/executable_dir.h"
#include "host/gateway_key.h"
#include "host/open_url.h"
#include "host/page_api.h"
#include "host/sidecar.h"
#include "main/dispatch.h"
#include "main/json_text.h"
#include "test_support.h"

namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(GatewayKey, FirstStartCreatesAPrivateRandomKeyThatLaterStartsKeep) {
  zelvo::testing::TempDir dir;
  auto folder = dir / "not-yet-there";
  auto first = zelvo::host::load_or_create_gateway_key(folder);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9A-F]{32}"))) << *first;
#ifndef _WIN32  // Windows: the access list, in windows_facilities_test
  struct stat st{};
  ASSERT_EQ(::stat((folder / "gateway.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
#endif
  EXPECT_FALSE(std::filesystem::exists(folder / "gateway.key.tmp"));

  auto again = zelvo::host::load_or_create_gateway_key(folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  zelvo::testing::TempDir other;
  EXPECT_NE(*zelvo::host::load_or_create_gateway_key(other.path()), *first);
}

TEST(GatewayKey, AKeyWrittenByTheUserIsKeptAndAnEmptyFileIsReplaced) {
  zelvo::testing::TempDir dir;
  std::ofstream(dir / "gateway.key") << "  MyOwnGatewayKey\r\n";
  EXPECT_EQ(*zelvo::host::load_or_create_gateway_key(dir.path()), "MyOwnGatewayKey");

  std::ofstream(dir / "gateway.key", std::ios::trunc) << "\n";
  auto key = zelvo::host::load_or_create_gateway_key(dir.path());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(read(dir / "gateway.key"), *key + "\n");
}

TEST(GatewayKey, AnUnwritableFolderIsAnErrorNotACrash) {
  zelvo::testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  auto key = zelvo::host::load_or_create_gateway_key(dir / "file" / "sub");
  EXPECT_FALSE(key);
}

TEST(OpenUrlRule, MailTelephoneAndWebOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"https://wa.me/5511999999999", true},
      {"http://example.com", true},
      {"mailto:ana@example.com", true},
      {"tel:5511999999999", true},
      {"https://app.erpbrenvikplus.com.br/cadastro", true},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/x", false},
      {"HTTPS://EXAMPLE.COM", false},  // the rule is case-sensitive
      {"https://", false},
      {"https://x", false},          // needs something after the first word character
      {" https://example.com", false},
      {"data:text/html,hi", false},
      {"mailto:", false},
      {"", false},
  };
  for (auto [url, allowed] : cases) EXPECT_EQ(zelvo::host::url_may_open(url), allowed) << url;
}

TEST(SidecarProgram, OnlyTheGatewayBesideTheExecutable) {
  auto path = zelvo::host::sidecar_program_path("binaries/whatsapp-server");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->filename(), "whatsapp-server");
  EXPECT_EQ(path->parent_path().parent_path(), *zelvo::host::executable_dir());
  for (const char* p : {"/bin/sh", "whatsapp-server", "binaries/../binaries/whatsapp-server",
                        "./binaries/whatsapp-server", "binaries/whatsapp-server ", "BINARIES/WHATSAPP-SERVER", ""}) {
    auto refused = zelvo::host::sidecar_program_path(p);
    ASSERT_FALSE(refused) << p;
    EXPECT_EQ(refused.error(), std::string("program not allowed: ") + p);
  }
}

std::string nested(int levels, bool arrays) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += arrays ? "[" : "{\"k\":";
  s += "1";
  for (int i = 0; i < levels; ++i) s += arrays ? "]" : "}";
  return s;
}

TEST(JsonBound, ValuesNestedDeeperThan128LevelsAreRefusedWithoutCrashing) {
  struct Case {
    std::string text;
    bool read;
    bool too_deep;
    std::optional<std::string> top_key;
  };
  const Case cases[] = {
      {nested(128, true), true, false, {}},
      {nested(128, false), true, false, {}},
      {nested(129, true), false, true, {}},
      {"{\"a\":1,\"profile\":" + nested(128, false) + "}", false, true, "profile"},
      {"{\"a\":" + nested(127, true) + ",\"b\":2}", true, false, {}},
      {nested(300000, true), false, true, {}},
      {"{\"args\":" + nested(300000, false) + "}", false, true, "args"},
      {"[1,", false, false, {}},
      {"\"\\ud800\"", true, false, {}},  // a lone surrogate escape is repaired
  };
  for (const auto& c : cases) {
    auto r = zelvo::parse_json_bounded(c.text);
    EXPECT_EQ(r.value.has_value(), c.read) << c.text.substr(0, 40);
    EXPECT_EQ(r.too_deep, c.too_deep) << c.text.substr(0, 40);
    EXPECT_EQ(r.top_key, c.top_key) << c.text.substr(0, 40);
    auto check = zelvo::check_json_text(c.text);
    EXPECT_EQ(check, c.read ? zelvo::JsonCheck::ok : c.too_deep ? zelvo::JsonCheck::too_deep : zelvo::JsonCheck::not_json)
        << c.text.substr(0, 40);
    EXPECT_EQ(zelvo::json_nesting_exceeds_bound(c.text), c.too_deep) << c.text.substr(0, 40);
  }
  // Brackets inside strings are text, escaped quotes included.
  EXPECT_FALSE(zelvo::json_nesting_exceeds_bound("[\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"]"));
}

// The scan works in blocks of 64 bytes: against a byte-by-byte reading of the same
// rule, on texts where quotes, backslashes and brackets fall on every block boundary.
TEST(JsonText, NestingScanAgreesWithAByteByByteReading) {
  auto reference = [](const std::string& t) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < t.size(); ++i) {
      char c = t[i];
      if (in_string) {
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > zelvo::kMaxJsonDepth) return true;
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
    }
    return false;
  };
  std::mt19937 rng(32);
  // With backslashes, and without: blocks free of them are read by quote parity.
  const std::string alphabets[] = {"[[[{{\"\\a]}", "[[[{{\"aaaaaaa]]}}"};
  int deep = 0;
  for (int n = 0; n < 3000; ++n) {
    std::string t;
    size_t len = 100 + rng() % 700;
    const std::string& alphabet = alphabets[n % 2];
    while (t.size() < len) {
      if (rng() % 50 == 0) t += std::string(rng() % 40, '[');  // runs that reach the bound
      t += alphabet[rng() % alphabet.size()];
    }
    bool expected = reference(t);
    deep += expected;
    ASSERT_EQ(zelvo::json_nesting_exceeds_bound(t), expected) << t;
  }
  EXPECT_GT(deep, 100);  // both outcomes are exercised
  EXPECT_LT(deep, 2900);
}

TEST(JsonText, WrittenStringsMatchTheJsonWriter) {
  const std::string cases[] = {"", "plain", "aspas \" e \\ barra", "linha\nnova\ttab\r\b\f", std::string("nul\0x", 5),
                               "\x01\x1f\x7f", "Olá, 😀 ação", "\xff\xfe bad", "a\xC3", "\xED\xA0\x80 surrogate"};
  for (const auto& c : cases) {
    std::string out = "x";
    zelvo::append_json_string(out, c);
    EXPECT_EQ(out, "x" + zelvo::to_json_text(nlohmann::json(c))) << c;
  }
  std::string n;
  zelvo::append_json_number(n, -9223372036854775807LL - 1);
  EXPECT_EQ(n, "-9223372036854775808");
}

TEST(PageMessage, OnlyKeyedWellFormedMessagesAreRead) {
  const std::string key = zelvo::host::new_page_key();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_NE(zelvo::host::new_page_key(), key);
  const std::pair<std::string, std::string> refused[] = {
      {R"({"kind":"invoke","cmd":"get_token"})" "\n{}", std::string(zelvo::host::kNotOurPage)},
      {"", std::string(zelvo::host::kNotOurPage)},
      {key.substr(0, 31), std::string(zelvo::host::kNotOurPage)},
      {key + R"({"kind":1})" "\n", "malformed page API message: no kind"},
      {key + R"({"cmd":"x"})" "\n", "malformed page API message: no kind"},
      {key + "null\n", "malformed page API message"},
      {key + "[1]\n", "malformed page API message"},
      {key + R"({"kind":"invoke"})", "malformed page API message"},
      {key + nested(200, false) + "\n", "malformed page API message"},
  };
  for (const auto& [text, error] : refused) {
    auto msg = zelvo::host::read_page_message(text, key);
    ASSERT_FALSE(msg) << text;
    EXPECT_EQ(msg.error(), error) << text;
  }
  auto msg = zelvo::host::read_page_message(key + R"({"kind":"invoke","cmd":"get_token"})" "\n{\"a\":\"\\n\"}", key);
  ASSERT_TRUE(msg) << msg.error();
  EXPECT_EQ(msg->head["cmd"], "get_token");
  EXPECT_EQ(msg->payload, "{\"a\":\"\\n\"}");
}

TEST(PageAnswer, TextsCarryTheirTagAndNoNulByte) {
  using namespace zelvo::host;
  EXPECT_EQ(value_answer(nlohmann::ordered_json{{"b", 1}, {"a", 2}}), "\x01v{\"b\":1,\"a\":2}");
  EXPECT_EQ(error_answer("DB Error: x\"y"), "\x01" "e\"DB Error: x\\\"y\"");
  EXPECT_EQ(bare_failure_answer(), "\x01" "b");
  EXPECT_EQ(http_answer(true, 200, false, "{\"a\":1}"), "\x01h{\"ok\":true,\"status\":200}\n{\"a\":1}");
  EXPECT_EQ(http_answer(false, 500, true, "oops"), "\x01h{\"ok\":false,\"status\":500,\"text\":true}\noops");
  std::string with_nul = http_answer(true, 200, true, std::string("a\0b", 3));
  EXPECT_EQ(with_nul, "\x01h{\"ok\":true,\"status\":200,\"text\":true,\"quoted\":true}\n\"a\\u0000b\"");
  EXPECT_EQ(std::string(with_nul.c_str()), with_nul);
}

TEST(PageApiScript, CarriesBothKeysAsJsonStrings) {
  std::string script = zelvo::host::page_api_script("GW\"KEY", "0123456789abcdef0123456789abcdef");
  EXPECT_NE(script.find(R"("GW\"KEY")"), std::string::npos);
  EXPECT_NE(script.find(R"(const pageKey = "0123456789abcdef0123456789abcdef";)"), std::string::npos);
  EXPECT_EQ(script.find('@'), std::string::npos);
}

TEST(DispatchArgs, ArgumentsTooDeepToReadRejectWithTheArgumentErrorAfterTheName) {
  auto answer = [](std::string name) {
    std::optional<zelvo::Answer> got;
    zelvo::Invocation inv{std::move(name), nlohmann::json::object(), [&](zelvo::Answer a) { got = std::move(a); },
                          zelvo::UnreadableArg{"key", zelvo::too_deep_detail()}};
    zelvo::invoke_handler(std::move(inv));
    return got;
  };
  auto a = answer("get_setting");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->value, "invalid args `key` for command `get_setting`: arrays and objects nested deeper than 128 levels");
  a = answer("Get_setting");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value, "command Get_setting not found");
}

}  // namespace
