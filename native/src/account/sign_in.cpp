/*
 * Runs the account exchanges with the ERP and keeps the signed-in token, user and subscription in
 * AppState. login posts the credentials as JSON, decodes the body with decode_body_text and reads
 * it with read_api_response. It stores the data only when the answer reports success. logout and
 * verify_token send the held token as a bearer header and do not read the answer's body. The cmd_
 * functions unpack page arguments, call these, and return results as JSON in the same ApiResponse
 * shape login produces.
 */
#include "sign_in.h"

#include "account_http.h"
#include "body_text.h"
#include "http_status.h"
#include "../main/json_text.h"

namespace zelvo::account {

using nlohmann::ordered_json;

namespace {

// How much of the decoded body a parse error quotes; utf8_prefix keeps the quote from splitting a
// character.
constexpr std::size_t kQuotedBodyBytes = 200;

std::string bearer_header(const std::string& token) { return "Authorization: Bearer " + token; }

// A new sign-in replaces all three values at once: a member the answer lacks (or
// an answer without data) is cleared, so nothing of a previous account stays behind.
void store_sign_in(AppState& state, const ordered_json& data) {
  std::optional<std::string> token;
  std::optional<ordered_json> user, subscription;
  // A token that is not a JSON string counts as absent, while user and subscription are kept
  // whatever their JSON type.
  if (data.is_object()) {
    if (auto it = data.find("token"); it != data.end() && it->is_string()) token = it->get<std::string>();
    if (auto it = data.find("user"); it != data.end()) user = *it;
    if (auto it = data.find("subscription"); it != data.end()) subscription = *it;
  }
  state.token.set(std::move(token));
  state.user.set(std::move(user));
  state.subscription.set(std::move(subscription));
}

}  // namespace

std::string connection_error_text(const std::string& client_error) { return "Erro de conexão: " + client_error; }

std::string read_error_text(const std::string& client_error) { return "Erro ao ler resposta: " + client_error; }

std::string parse_error_text(long status, const std::string& reader_error, const std::string& body_text) {
  return "Erro ao processar resposta (status " + status_text(status) + "): " + reader_error + " \xE2\x80\x94 body: " +
         std::string(utf8_prefix(body_text, kQuotedBodyBytes));
}

Result<ApiResponse> login(AppState& state, const std::string& email, const std::string& password) {
  ordered_json body = ordered_json::object();
  body["email"] = email;
  body["password"] = password;

  AccountRequest req;
  req.method = "POST";
  req.url = state.api_url() + "/morlane-ai/login";
  req.headers = {"Accept: application/json"};
  req.json_body = to_json_text(body);

  AccountExchange x = account_exchange(req);
  // Failures before an answer arrives become errors carrying the client's text. An answer with any
  // HTTP status goes on to be parsed.
  if (x.outcome == AccountExchange::Outcome::ConnectFailed) return err(connection_error_text(x.error));
  if (x.outcome == AccountExchange::Outcome::ReadFailed) return err(read_error_text(x.error));

  std::string text = decode_body_text(x.body, x.content_type);
  auto parsed = read_api_response(text);
  // The error names the status and the reader's error, and quotes at most the first 200 bytes of
  // the body.
  if (!parsed) return err(parse_error_text(x.status, parsed.error(), text));

  if (parsed->success) store_sign_in(state, parsed->data ? *parsed->data : ordered_json(nullptr));
  return parsed;
}

ApiResponse logout(AppState& state) {
  // Without a token no request is sent, and the state is cleared just the same.
  std::optional<std::string> token = state.token.get();
  if (token) {
    AccountRequest req;
    req.method = "POST";
    req.url = state.api_url() + "/morlane-ai/logout";
    req.headers = {bearer_header(*token), "Accept: application/json"};
    req.bearer = true;
    // The answer is ignored, so its body is not read.
    req.read_body = false;
    (void)account_exchange(req);  // the sign-in ends locally whatever the ERP says
  }
  state.token.set(std::nullopt);
  state.user.set(std::nullopt);
  state.subscription.set(std::nullopt);
  ApiResponse r;
  r.success = true;
  return r;
}

bool verify_token(AppState& state) {
  std::optional<std::string> token = state.token.get();
  if (!token) return false;
  AccountRequest req;
  req.method = "GET";
  req.url = state.api_url() + "/morlane-ai/verify";
  req.headers = {bearer_header(*token), "Accept: application/json"};
  req.bearer = true;
  req.read_body = false;
  AccountExchange x = account_exchange(req);
  // A connection or read failure and any status outside 200–299 all give false.
  return x.outcome == AccountExchange::Outcome::Answered && x.status >= 200 && x.status <= 299;
}

}  // namespace zelvo::account

namespace zelvo {

using nlohmann::ordered_json;

CommandResult cmd_login(const CommandCall& call) {
  // Both arguments must be strings; the first one that fails is returned before any request is
  // made.
  auto email = extract_string_arg(call.args(), call.name(), "email");
  if (!email) return std::move(email).take_error();
  auto password = extract_string_arg(call.args(), call.name(), "password");
  if (!password) return std::move(password).take_error();
  auto r = account::login(call.state(), *email, *password);
  // Only transport and parse failures become command errors; an answer with success false is
  // returned as data.
  if (!r) return std::move(r).take_error();
  return account::write_api_response(*r);
}

CommandResult cmd_logout(const CommandCall& call) {
  return account::write_api_response(account::logout(call.state()));
}

CommandResult cmd_get_user_data(const CommandCall& call) {
  AppState& state = call.state();
  auto user = state.user.get();
  auto subscription = state.subscription.get();
  ordered_json out = ordered_json::object();
  // A value that is not held appears as JSON null, so both keys are always present.
  out["user"] = user ? *user : ordered_json(nullptr);
  out["subscription"] = subscription ? *subscription : ordered_json(nullptr);
  return out;
}

CommandResult cmd_get_token(const CommandCall& call) {
  auto token = call.state().token.get();
  return token ? ordered_json(*token) : ordered_json(nullptr);
}

CommandResult cmd_verify_token(const CommandCall& call) { return ordered_json(account::verify_token(call.state())); }

}  // namespace zelvo
