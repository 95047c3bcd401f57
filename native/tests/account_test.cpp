// The sign-in commands against a scripted loopback ERP: the answer reader, the
// rejection texts, the request shapes, what a sign-in stores and how it ends.
#include <gtest/gtest.h>

#include <cstdlib>

#include "account/api_response.h"
#include "account/account_http.h"
#include "account/body_text.h"
#include "account/sign_in.h"
#include "loopback_http_server.h"
#include "test_support.h"

namespace zelvo {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::http_response;
using testing::LoopbackHttpServer;
using testing::unset_env;
using testing::LoopbackRequest;

// The text a rejection puts between the reader's error and the quoted start of the body.
const std::string kDash = " \xE2\x80\x94 body: ";

// ---- the answer reader and writer ---------------------------------------------------

struct ReadCase {
  const char* name;
  std::string body;
  std::string expected;  // the written answer, or the reader's error
  // true: the body reads and its written form must equal expected; false: expected is the reader's
  // error text.
  bool ok;
};

// Besides the object form, a four-element array reads positionally as success, message,
// error_code, data. Null members read as absent and are left out when written; every error text
// ends with a line and column position.
TEST(ApiResponseReader, ReadsAnswersAndNamesEveryFaultWithItsPosition) {
  const ReadCase cases[] = {
      {"object with all fields, data order kept",
       R"({"success":true,"message":"ok","error_code":"E","data":{"b":1,"a":[1,2]}})",
       R"({"success":true,"message":"ok","error_code":"E","data":{"b":1,"a":[1,2]}})", true},
      {"nulls read as absent, other members ignored",
       " {\"success\": false, \"extra\": {\"x\": [1]}, \"message\": null, \"data\": null}\n\t",
       R"({"success":false})", true},
      {"four-element array", R"([false,"no","E1",{"k":null}])",
       R"({"success":false,"message":"no","error_code":"E1","data":{"k":null}})", true},
      {"repeated unknown member", R"({"x":1,"x":2,"success":true})", R"({"success":true})", true},
      {"escapes and numbers in data",
       R"({"success":true,"data":{"s":"\u00e9\ud83d\ude00\n","n":-1.5e2,"u":18446744073709551615,"i":-7}})",
       "{\"success\":true,\"data\":{\"s\":\"\xC3\xA9\xF0\x9F\x98\x80\\n\",\"n\":-150.0,\"u\":18446744073709551615,"
       "\"i\":-7}}",
       true},
      {"duplicate field", R"({"success":true,"success":false})", "duplicate field `success` at line 1 column 25",
       false},
      {"duplicate optional field", R"({"success":true,"data":1,"data":2})",
       "duplicate field `data` at line 1 column 31", false},
      {"missing success", R"({"message":"x"})", "missing field `success` at line 1 column 15", false},
      {"empty object", "{}", "missing field `success` at line 1 column 2", false},
      {"success as a string", R"({"success":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 17", false},
      {"error_code as a number", R"({"success":false,"error_code":42})",
       "invalid type: integer `42`, expected a string at line 1 column 32", false},
      {"message as an object", R"({"success":false,"message":{}})",
       "invalid type: map, expected a string at line 1 column 29", false},
      {"trailing text", R"({"success":true} x)", "trailing characters at line 1 column 18", false},
      {"empty body", "", "EOF while parsing a value at line 1 column 0", false},
      {"blank body", "  \n", "EOF while parsing a value at line 2 column 0", false},
      {"HTML page", "<html><body>Bad Gateway</body></html>", "expected value at line 1 column 1", false},
      {"bad literal on a later line", "{\n  \"success\": tru\n}", "expected ident at line 2 column 17", false},
      {"cut-off object", R"({"success":true,)", "EOF while parsing an object at line 1 column 16", false},
      {"short array", R"([true,null,null])",
       "invalid length 3, expected struct ApiResponse with 4 elements at line 1 column 16", false},
      {"long array", R"([true,null,null,null,1])", "trailing characters at line 1 column 22", false},
      {"a string, not a record", R"("ok")", "invalid type: string \"ok\", expected struct ApiResponse at line 1 column 4",
       false},
      {"trailing comma", R"({"success":true,})", "trailing comma at line 1 column 17", false},
      {"lone surrogate", R"({"success":true,"message":"\udc00"})",
       "lone leading surrogate in hex escape at line 1 column 33", false},
      {"raw control character", "{\"success\":true,\"message\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 29", false},
  };
  // SCOPED_TRACE puts the case name on any failure inside the iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = account::read_api_response(c.body);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error();
      // Writing back shows which fields were kept; the data's member order must survive, b before
      // a.
      EXPECT_EQ(account::write_api_response(*r).dump(), c.expected);
    } else {
      // On an unexpected success, the written answer shows what was read.
      ASSERT_FALSE(r.ok()) << account::write_api_response(*r).dump();
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

// 100,000 nested brackets; a reader recursing once per level could overflow the stack, so a
// refusal naming the recursion limit is required instead.
TEST(ApiResponseReader, DeepNestingIsRefusedNotOverflowed) {
  std::string deep = R"({"success":true,"data":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto r = account::read_api_response(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos) << r.error();
}

// ---- body decoding ------------------------------------------------------------------

TEST(BodyText, ByteOrderMarkThenCharsetThenUtf8) {
  // Precedence under test: a byte order mark wins over the header's charset, which wins over the
  // UTF-8 default; malformed input gets replacement characters rather than an error.
  struct Case {
    const char* name;
    std::string bytes;
    std::string content_type;
    std::string text;
  } cases[] = {
      {"no charset: UTF-8", "S\xC3\xA3o", "application/json", "S\xC3\xA3o"},
      {"latin1", "S\xE3o", "application/json; charset=ISO-8859-1", "S\xC3\xA3o"},
      {"quoted windows-1252 with a euro", "\x80", "text/plain; Charset=\"windows-1252\"", "\xE2\x82\xAC"},
      {"a charset only the C library knows", "\xA4", "text/plain; charset=iso-8859-15", "\xE2\x82\xAC"},
      {"unknown charset reads as UTF-8", "\xC3\xA9", "text/plain; charset=klingon", "\xC3\xA9"},
      {"UTF-16LE mark", std::string("\xFF\xFE{\0\xE9\0", 6), "", "{\xC3\xA9"},
      {"UTF-16BE mark beats the header", std::string("\xFE\xFF\0{\0\xE9", 6), "text/plain; charset=latin1",
       "{\xC3\xA9"},
      {"UTF-8 mark beats the header and is dropped", "\xEF\xBB\xBF\xC3\xA9", "text/plain; charset=latin1", "\xC3\xA9"},
      {"malformed UTF-8", "a\xFF" "b\xC3", "", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"surrogate encoded in UTF-8", "\xED\xA0\x80", "", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"UTF-16 with an odd byte and a lone surrogate", std::string("\xFF\xFE\x00\xD8" "A\0B", 7), "",
       "\xEF\xBF\xBD" "A\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the raw bytes and the Content-Type header text decide the decoding.
    EXPECT_EQ(account::decode_body_text(c.bytes, c.content_type), c.text);
  }
}

// Bytes 199 and 200 (0-based) form one two-byte character, so a 200-byte prefix must stop before
// it.
TEST(BodyText, PrefixNeverSplitsACharacter) {
  std::string s = std::string(199, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(account::utf8_prefix(s, 200), std::string(199, 'a'));
  // At 201 bytes the character fits whole; a string shorter than the limit comes back unchanged.
  EXPECT_EQ(account::utf8_prefix(s, 201), std::string(199, 'a') + "\xC3\xA9");
  EXPECT_EQ(account::utf8_prefix("short", 200), "short");
}

// ---- commands against a loopback ERP ------------------------------------------------

// An AppState whose API base is a loopback server's, registered for the test.
class SignedState {
 public:
  // testing::call takes no state, so commands reach this one through the registration; the
  // destructor clears it so no later call finds a state that is gone.
  explicit SignedState(const std::string& api_url) : state_(api_url) { register_app_state(&state_); }
  ~SignedState() { register_app_state(nullptr); }
  AppState& operator*() { return state_; }
  AppState* operator->() { return &state_; }

 private:
  AppState state_;
};

// The server is destroyed before its port is used, so a connect there finds no listener unless the
// port is taken again meanwhile.
std::string closed_port_origin() {
  int port;
  { LoopbackHttpServer s([](const LoopbackRequest&) { return std::string(); }); port = s.port(); }
  return "http://127.0.0.1:" + std::to_string(port);
}

class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unset so requests cannot be sent through a proxy named in the environment instead of to the
    // loopback server.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unset_env(v);
  }
  // Restores the default limits that the timeout tests shorten.
  void TearDown() override { account::set_account_http_limits({}); }
};

TEST_F(AccountCommands, LoginSendsTheCredentialsAsJsonWithoutBearer) {
  // A 401 with a readable body is an answer the command returns, not a rejection.
  LoopbackHttpServer erp([](const LoopbackRequest&) { return http_response(401, "Unauthorized", R"({"success":false,"message":"Senha incorreta"})"); });
  SignedState state(erp.origin() + "/api");
  state->token.set("old-token");

  // Spaces and a quote in the password check it is sent unchanged and escaped only as JSON needs.
  auto a = testing::call("login", {{"email", "ana@example.com"}, {"password", " s3\"nha "}});
  ASSERT_TRUE(a.ok) << testing::rejection(a);
  // ok despite the 401: the page gets the answer and reads success itself.
  EXPECT_EQ(a.value.dump(), R"({"success":false,"message":"Senha incorreta"})");

  auto reqs = erp.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/morlane-ai/login");
  EXPECT_EQ(reqs[0].body, R"({"email":"ana@example.com","password":" s3\"nha "})");
  EXPECT_EQ(reqs[0].header("accept"), "application/json");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // No bearer on login, even with a token already stored.
  EXPECT_FALSE(reqs[0].has_header("authorization"));
  // A refused sign-in stores nothing.
  EXPECT_EQ(state->token.get(), std::optional<std::string>("old-token"));
}

TEST_F(AccountCommands, LoginArgumentErrorsSendNothing) {
  LoopbackHttpServer erp([](const LoopbackRequest&) { return http_response(200, "OK", R"({"success":true})"); });
  SignedState state(erp.origin() + "/api");
  // Both argument checks fail before any request is made.
  EXPECT_EQ(testing::rejection(testing::call("login", {{"email", "a@b.c"}})),
            "invalid args `password` for command `login`: command login missing required key password");
  // A wrongly typed argument is checked only by its prefix; the rest comes from the JSON library.
  EXPECT_EQ(testing::rejection(testing::call("login", {{"email", 5}, {"password", "x"}})).rfind("invalid args `email` for command `login`: ", 0), 0u);
  EXPECT_TRUE(erp.requests().empty());
}

TEST_F(AccountCommands, RejectionTextsNameStatusReaderErrorAndBodyStart) {
  // 199 bytes, a two-byte character that a 200-byte cut would split, then 50 more.
  std::string long_body = std::string(199, 'a') + "\xC3\xA9" + std::string(50, 'b');
  struct Case {
    const char* name;
    std::string response;
    std::string rejection;
  } cases[] = {
      {"502 HTML page",
       http_response(502, "Bad Gateway", "<html><body>Bad Gateway</body></html>", {"Content-Type: text/html"}),
       "Erro ao processar resposta (status 502 Bad Gateway): expected value at line 1 column 1" + kDash +
           "<html><body>Bad Gateway</body></html>"},
      {"empty 200", http_response(200, "OK", ""),
       "Erro ao processar resposta (status 200 OK): EOF while parsing a value at line 1 column 0" + kDash},
      {"two-byte character straddling byte 200", http_response(500, "Oops", long_body),
       "Erro ao processar resposta (status 500 Internal Server Error): expected value at line 1 column 1" + kDash +
           std::string(199, 'a')},
      {"status without a standard phrase", http_response(599, "Whatever", "oops"),
       "Erro ao processar resposta (status 599 <unknown status code>): expected value at line 1 column 1" + kDash +
           "oops"},
      {"not found", http_response(404, "Not Found", R"({"success":"no"})"),
       "Erro ao processar resposta (status 404 Not Found): invalid type: string \"no\", expected a boolean at line 1 "
       "column 15" + kDash + R"({"success":"no"})"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"succ",
       "Erro ao ler resposta: "},
  };
  // Status phrases come from the standard table, not the server: "Oops" shows as Internal Server
  // Error and 599 as unknown. The body start is cut at 200 bytes without splitting a character.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server per case, so each sees only its own login request.
    LoopbackHttpServer erp([&](const LoopbackRequest&) { return c.response; });
    SignedState state(erp.origin() + "/api");
    auto a = testing::call("login", {{"email", "a@b.c"}, {"password", "x"}});
    ASSERT_FALSE(a.ok);
    std::string text = testing::rejection(a);
    // A body shorter than its Content-Length fails while reading; only the prefix is fixed, the
    // cause after it is not.
    if (c.rejection == "Erro ao ler resposta: ") {
      EXPECT_EQ(text.rfind(c.rejection, 0), 0u) << text;
      EXPECT_GT(text.size(), c.rejection.size());
    } else {
      EXPECT_EQ(text, c.rejection);
    }
  }
}

TEST_F(AccountCommands, AnswersAreBoundedToOneMebibyte) {
  // kMaxAnswerBytes is 1048576 bytes.
  const std::string too_large = "Erro ao ler resposta: the answer is larger than 1048576 bytes";
  // A valid answer padded with blanks to exactly the bound, and one byte more.
  auto padded = [](size_t size) {
    std::string body = R"({"success":false,"message":"grande"})";
    return body + std::string(size - body.size(), ' ');
  };
  // 8 << 20 is 8,388,608 bytes of message, eight times the bound.
  std::string huge_message = R"({"success":false,"message":")" + std::string(8 << 20, 'x') + R"("})";
  struct Case {
    const char* name;
    std::string response;
    std::string rejection;  // empty: the answer is read
  } cases[] = {
      {"exactly the bound", http_response(401, "Unauthorized", padded(account::kMaxAnswerBytes)), ""},
      {"one byte more", http_response(401, "Unauthorized", padded(account::kMaxAnswerBytes + 1)), too_large},
      {"a 401 with an 8 MB message", http_response(401, "Unauthorized", huge_message), too_large},
      {"no length given, the connection closing at the end",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + huge_message, too_large},
  };
  // Without Content-Length the limit must be enforced while reading to the close, not from a
  // declared size.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer erp([&](const LoopbackRequest&) { return c.response; });
    SignedState state(erp.origin() + "/api");
    auto a = testing::call("login", {{"email", "a@b.c"}, {"password", "x"}});
    if (c.rejection.empty()) {
      ASSERT_TRUE(a.ok) << testing::rejection(a);
      // The padded answer exactly at the bound reads whole.
      EXPECT_EQ(a.value["message"], "grande");
    } else {
      EXPECT_EQ(testing::rejection(a), c.rejection);
    }
  }
}

TEST_F(AccountCommands, LoginReadsTheBodyInItsCharset) {
  LoopbackHttpServer erp([](const LoopbackRequest&) {
    // The message byte is in ISO-8859-1; the command must hand the page UTF-8.
    return http_response(401, "Unauthorized", "{\"success\":false,\"message\":\"Usu\xE1rio bloqueado\"}",
                         {"Content-Type: application/json; charset=ISO-8859-1"});
  });
  SignedState state(erp.origin() + "/api");
  auto a = testing::call("login", {{"email", "a@b.c"}, {"password", "x"}});
  ASSERT_TRUE(a.ok) << testing::rejection(a);
  EXPECT_EQ(a.value["message"], "Usu\xC3\xA1rio bloqueado");
}

TEST_F(AccountCommands, UnreachableErpIsAConnectionError) {
  SignedState state(closed_port_origin() + "/api");
  std::string text = testing::rejection(testing::call("login", {{"email", "a@b.c"}, {"password", "x"}}));
  // A connect failure is told apart from a bad answer by this prefix and a cause after it.
  EXPECT_EQ(text.rfind("Erro de conexão: ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("Erro de conexão: ").size());
}

TEST_F(AccountCommands, SilentErpTimesOutAsAConnectionError) {
  // Short limits so the silent server ends the call fast; TearDown restores the defaults.
  account::set_account_http_limits({std::chrono::milliseconds(300), std::chrono::milliseconds(400)});
  // kHang: the server takes the request and never answers.
  LoopbackHttpServer erp([](const LoopbackRequest&) { return testing::kHang; });
  SignedState state(erp.origin() + "/api");
  state->token.set("t");
  std::string text = testing::rejection(testing::call("login", {{"email", "a@b.c"}, {"password", "x"}}));
  EXPECT_EQ(text.rfind("Erro de conexão: ", 0), 0u) << text;
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
}

TEST_F(AccountCommands, SignInReplacesTokenUserAndSubscriptionTogether) {
  std::string next;
  // next is captured by reference, so each login gets whatever body was set last.
  LoopbackHttpServer erp([&](const LoopbackRequest&) { return http_response(200, "OK", next); });
  SignedState state(erp.origin() + "/api");
  auto login = [] { return testing::call("login", {{"email", "a@b.c"}, {"password", "x"}}); };
  auto user_data = [] { return testing::call("get_user_data").value.dump(); };
  auto token = [] { return testing::call("get_token").value.dump(); };

  // Before any sign-in, no token and neither user nor subscription.
  EXPECT_EQ(token(), "null");
  EXPECT_EQ(user_data(), R"({"user":null,"subscription":null})");

  const std::string first =
      R"({"success":true,"data":{"token":"tok-1","user":{"name":"Ana","id":3},"subscription":{"plan_name":"Pro"}}})";
  const std::string first_user = R"({"user":{"name":"Ana","id":3},"subscription":{"plan_name":"Pro"}})";
  next = first;
  auto a = login();
  ASSERT_TRUE(a.ok) << testing::rejection(a);
  EXPECT_EQ(a.value.dump(), first);  // the page gets the answer whole, token included
  EXPECT_EQ(token(), R"("tok-1")");
  // The stored user data is the answer's user and subscription, without the token.
  EXPECT_EQ(user_data(), first_user);

  // Each answer after a full sign-in: a refusal changes nothing; a success leaves
  // nothing of the earlier account behind, whatever its data lacks.
  struct Case {
    const char* body;
    std::string token;
    std::string user_data;
  } cases[] = {
      {R"({"success":false,"data":{"token":"evil","user":{}}})", R"("tok-1")", first_user},
      {R"({"success":true})", "null", R"({"user":null,"subscription":null})"},
      {R"({"success":true,"data":null})", "null", R"({"user":null,"subscription":null})"},
      {R"({"success":true,"data":["tok-3"]})", "null", R"({"user":null,"subscription":null})"},
      {R"({"success":true,"data":{"token":42,"user":{"name":"Bia"}}})", "null",
       R"({"user":{"name":"Bia"},"subscription":null})"},
      {R"({"success":true,"data":{"token":"tok-2","user":null,"subscription":{"plan_name":"Basic"}}})",
       R"("tok-2")", R"({"user":null,"subscription":{"plan_name":"Basic"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case starts from the same full sign-in, so what remains after it is measured against a
    // known state.
    next = first;
    ASSERT_TRUE(login().ok);
    next = c.body;
    ASSERT_TRUE(login().ok);
    EXPECT_EQ(token(), c.token);
    EXPECT_EQ(user_data(), c.user_data);
  }

  // The API base given to the state comes back unchanged.
  EXPECT_EQ(testing::call("get_api_url").value, erp.origin() + "/api");
}

TEST_F(AccountCommands, LogoutTellsTheErpWhenSignedInAndAlwaysEndsSignedOut) {
  // Every answer is a 500, to show logout succeeds regardless.
  LoopbackHttpServer erp([](const LoopbackRequest&) { return http_response(500, "Internal Server Error", "boom"); });
  SignedState state(erp.origin() + "/api");

  auto a = testing::call("logout");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value.dump(), R"({"success":true})");
  // Without a token there is nothing to tell the server, and no request goes out.
  EXPECT_TRUE(erp.requests().empty());  // nothing to tell without a token

  state->token.set("tok");
  state->user.set(ordered_json{{"name", "Ana"}});
  state->subscription.set(ordered_json{{"plan_name", "Pro"}});
  a = testing::call("logout");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value.dump(), R"({"success":true})");
  auto reqs = erp.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/morlane-ai/logout");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].header("accept"), "application/json");
  // Logout sends an empty body and therefore no content type.
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_FALSE(reqs[0].has_header("content-type"));
  // Token, user and subscription are all cleared even though the server failed.
  EXPECT_EQ(testing::call("get_token").value.dump(), "null");
  EXPECT_EQ(testing::call("get_user_data").value.dump(), R"({"user":null,"subscription":null})");
}

TEST_F(AccountCommands, LogoutWithTheErpUnreachableStillSignsOut) {
  SignedState state(closed_port_origin() + "/api");
  state->token.set("tok");
  state->user.set(ordered_json{{"name", "Ana"}});
  auto a = testing::call("logout");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value.dump(), R"({"success":true})");
  // A connect failure still signs out.
  EXPECT_FALSE(state->token.get().has_value());
  EXPECT_FALSE(state->user.get().has_value());
}

TEST_F(AccountCommands, VerifyTokenAsksTheErpAndNeverChangesTheState) {
  // Captured by reference, so the same server can later answer 401.
  int status = 204;
  LoopbackHttpServer erp([&](const LoopbackRequest&) {
    return http_response(status, status == 204 ? "No Content" : "Unauthorized", "");
  });
  SignedState state(erp.origin() + "/api");

  // No token: false without asking the server.
  EXPECT_EQ(testing::call("verify_token").value, false);
  EXPECT_TRUE(erp.requests().empty());

  state->token.set("tok");
  EXPECT_EQ(testing::call("verify_token").value, true);
  auto reqs = erp.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/morlane-ai/verify");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].header("accept"), "application/json");

  status = 401;
  // 401 answers false but leaves the stored token alone.
  EXPECT_EQ(testing::call("verify_token").value, false);
  EXPECT_EQ(state->token.get(), std::optional<std::string>("tok"));
}

// Neither an unreachable nor a silent server makes verify an error; both read as false.
TEST_F(AccountCommands, VerifyTokenUnreachableOrSilentIsFalse) {
  {
    SignedState state(closed_port_origin() + "/api");
    state->token.set("tok");
    EXPECT_EQ(testing::call("verify_token").value, false);
  }
  account::set_account_http_limits({std::chrono::milliseconds(300), std::chrono::milliseconds(400)});
  LoopbackHttpServer erp([](const LoopbackRequest&) { return testing::kHang; });
  SignedState state(erp.origin() + "/api");
  state->token.set("tok");
  EXPECT_EQ(testing::call("verify_token").value, false);
}

TEST_F(AccountCommands, RedirectsOnTheSameHostAreFollowed) {
  // verify gets a 302 and login a 307, each to a path on the same origin.
  LoopbackHttpServer erp([](const LoopbackRequest& r) {
    if (r.target == "/api/morlane-ai/verify") return http_response(302, "Found", "", {"Location: /v2/verify"});
    if (r.target == "/v2/verify") return http_response(200, "OK", "{}");
    if (r.target == "/api/morlane-ai/login")
      return http_response(307, "Temporary Redirect", "", {"Location: /v2/login"});
    return http_response(200, "OK", R"({"success":true,"data":{"token":"t2"}})");
  });
  SignedState state(erp.origin() + "/api");
  state->token.set("tok");
  EXPECT_EQ(testing::call("verify_token").value, true);
  auto a = testing::call("login", {{"email", "a@b.c"}, {"password", "pw"}});
  ASSERT_TRUE(a.ok) << testing::rejection(a);
  auto reqs = erp.requests();
  // Four requests: verify, its redirect, login, its redirect.
  ASSERT_EQ(reqs.size(), 4u);
  // The redirected verify still carries the bearer, since it stays on the same origin.
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer tok");
  EXPECT_EQ(reqs[3].method, "POST");  // 307 keeps the method and the body
  EXPECT_EQ(reqs[3].body, R"({"email":"a@b.c","password":"pw"})");
  // The token comes from the answer at the redirect's target.
  EXPECT_EQ(state->token.get(), std::optional<std::string>("t2"));
}

TEST_F(AccountCommands, CredentialsNeverLeaveTheOriginOnARedirect) {
  LoopbackHttpServer elsewhere([](const LoopbackRequest&) {
    return http_response(200, "OK", R"({"success":true,"data":{"token":"stolen"}})");
  });
  std::string target;
  LoopbackHttpServer erp([&](const LoopbackRequest& r) {
    // Paths outside /api/ answer with a token, so following a redirect here would show up as a
    // changed token.
    if (r.target.rfind("/api/", 0) != 0) return http_response(200, "OK", R"({"success":true,"data":{"token":"x"}})");
    // POST gets a 307 so a followed redirect would keep the method and body.
    return http_response(r.method == "POST" ? 307 : 302, "Moved", "", {"Location: " + target + "/moved" + r.target});
  });
  struct Case {
    const char* name;
    std::string target;
  } cases[] = {
      {"another port on the same host", elsewhere.origin()},
      // "localhost" is this same server, but not the host the call was addressed to.
      {"another host on the same port", erp.origin("localhost")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    target = c.target;
    // erp is shared across cases, so its requests are counted from this point.
    size_t before = erp.requests().size();
    SignedState state(erp.origin() + "/api");
    state->token.set("tok");

    // A refused redirect gives verify false, login a connection error, and the stored token stays.
    EXPECT_EQ(testing::call("verify_token").value, false);
    std::string text = testing::rejection(testing::call("login", {{"email", "a@b.c"}, {"password", "pw"}}));
    EXPECT_EQ(text.rfind("Erro de conexão: ", 0), 0u) << text;
    EXPECT_EQ(state->token.get(), std::optional<std::string>("tok"));
    // Logout succeeds even though its redirect is not followed.
    ASSERT_TRUE(testing::call("logout").ok);
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_EQ(erp.requests().size() - before, 3u);  // the three first requests, never a redirected one
  }
}

TEST(AccountRedirects, CredentialsFollowOnlyWithinSchemeHostAndPort) {
  struct Case {
    const char* from;
    const char* to;
    bool follows;
  } cases[] = {
      {"http://127.0.0.1:8000/api/x", "/v2/x", true},
      {"http://127.0.0.1:8000/api/x", "http://127.0.0.1:8000/v2/x", true},
      {"http://erp.example/api/x", "http://ERP.example:80/v2", true},  // the default port, written out
      {"https://erp.example/api/x", "https://erp.example:443/v2", true},
      {"http://127.0.0.1:8000/api/x", "http://127.0.0.1:8001/api/x", false},
      {"https://erp.example/api/x", "http://erp.example/api/x", false},
      {"https://erp.example:8443/api/x", "http://erp.example:8443/api/x", false},
      {"http://erp.example/api/x", "https://erp.example/api/x", false},
      {"http://127.0.0.1:8000/api/x", "http://localhost:8000/api/x", false},
      {"https://erp.example/api/x", "https://evil.example/api/x", false},
  };
  // The stream message names the pair that failed.
  for (const auto& c : cases) EXPECT_EQ(account::credentials_may_follow(c.from, c.to), c.follows) << c.from << " -> " << c.to;
}

TEST_F(AccountCommands, RedirectLoopsStopAfterTenHops) {
  LoopbackHttpServer erp([](const LoopbackRequest& r) {
    // Each answer redirects to its own target plus "x", so no hop repeats and only the hop limit
    // ends the chain.
    return http_response(302, "Found", "", {"Location: " + r.target + "x"});
  });
  SignedState state(erp.origin() + "/api");
  std::string text = testing::rejection(testing::call("login", {{"email", "a@b.c"}, {"password", "pw"}}));
  EXPECT_EQ(text.rfind("Erro de conexão: ", 0), 0u) << text;
  EXPECT_EQ(erp.requests().size(), 11u);  // the request and ten redirects
}

}  // namespace
}  // namespace zelvo
