#pragma once
// One HTTP exchange of an account call: a fresh libcurl handle per call, the
// system's proxy settings and certificate store, at most 10 redirects, and limits
// on connecting and on the whole exchange so a silent server cannot hang a command.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::account {

// The most an account call reads of an answer's head and of its body, each (1 MiB; a
// sign-in answer is a few kilobytes). A longer body fails the call as a reading error,
// a longer head as a connection error, after at most this much was kept.
inline constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

struct AccountRequest {
  std::string method;                // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value", sent in this order
  std::optional<std::string> json_body;
  bool bearer = false;               // the headers carry the sign-in token
  bool read_body = true;             // false: done once the final response head arrives
};

struct AccountExchange {
  enum class Outcome { Answered, ConnectFailed, ReadFailed };
  Outcome outcome = Outcome::ConnectFailed;
  long status = 0;
  std::string content_type;
  std::string body;   // raw bytes
  std::string error;  // the client's text when the exchange failed
};

// The password body and the bearer header follow a redirect only within the origin
// the call was addressed to (scheme, host and port); any other redirect fails the
// call as a connection failure.
AccountExchange account_exchange(const AccountRequest& request);

// Whether a call addressed to `from_url` may carry its credentials to `to_url`
// (relative to `from_url`).
bool credentials_may_follow(const std::string& from_url, const std::string& to_url);

struct AccountHttpLimits {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds total{60000};
};
// Tests shorten the limits; the program keeps the defaults.
void set_account_http_limits(AccountHttpLimits limits);

}  // namespace zelvo::account
