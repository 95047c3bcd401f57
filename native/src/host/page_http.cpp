#include "page_http.h"

#include "../main/utf8.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include "host/allow_list.h"
#include "host/http_client.h"
#include "host/origin_map.h"
#include "main/json_text.h"

namespace zelvo::host {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr double kDefaultTimeoutSeconds = 30;

bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

bool is_header_value(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

struct PageRequest {
  Url url;
  HttpRequest http;
  bool as_text = false;
};

Result<PageRequest> read_request(const json& request) {
  if (!request.is_object()) return err("request is not an object");
  auto url_field = request.find("url");
  if (url_field == request.end() || !url_field->is_string()) return err("request without url");
  auto url = Url::parse(url_field->get<std::string>());
  if (!url) return err("refused: " + url.error());

  PageRequest out{*url, {}, false};
  HttpRequest& http = out.http;

  if (auto m = request.find("method"); m != request.end() && !m->is_null()) {
    if (!m->is_string()) return err("method is not a text");
    std::string method = m->get<std::string>();
    for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!is_token(method) || method == "CONNECT" || method == "TRACE" || method == "TRACK")
      return err("method not allowed: " + method);
    http.method = method;
  }

  bool has_content_type = false;
  if (auto h = request.find("headers"); h != request.end() && !h->is_null()) {
    if (!h->is_object()) return err("headers is not an object");
    for (const auto& [name, value] : h->items()) {
      if (value.is_null()) continue;
      std::string text = value.is_string() ? value.get<std::string>() : to_json_text(value);
      if (!is_token(name) || !is_header_value(text)) return err("invalid header: " + name);
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "content-type") has_content_type = true;
      http.headers.emplace_back(name, std::move(text));
    }
  }

  if (auto b = request.find("body"); b != request.end() && !b->is_null()) {
    http.body = to_json_text(*b);
    if (!has_content_type) http.headers.emplace_back("Content-Type", "application/json");
  }

  double timeout = kDefaultTimeoutSeconds;
  if (auto t = request.find("timeout"); t != request.end() && t->is_number()) {
    double v = t->get<double>();
    if (std::isfinite(v) && v > 0) timeout = v;
  }
  http.deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long long>(std::min(timeout, 1e9) * 1000));

  if (auto r = request.find("responseType"); r != request.end() && !r->is_null()) {
    if (*r == "text") out.as_text = true;
    else if (*r != "json") return err("responseType must be \"json\" or \"text\"");
  }
  return out;
}

PageHttpOutcome rejected(std::string why) { return {false, nullptr, std::move(why)}; }

}  // namespace

std::string decode_utf8_text(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);  // a byte-order mark is not text
  return sanitize_utf8(bytes);
}

PageHttpOutcome page_http_fetch(const json& request) {
  auto parsed = read_request(request);
  if (!parsed) return rejected(parsed.error());
  auto map = active_origin_map();
  const Url& url = parsed->url;
  auto answer = http_send(url, std::move(parsed->http), *map, [](const Url& u) { return url_allowed(u); });
  if (!answer) return rejected(answer.error() + " (" + url.for_log() + ")");

  long status = answer->status;
  bool success = status >= 200 && status <= 299;
  std::string text = decode_utf8_text(answer->body);
  ordered_json data;
  if (parsed->as_text) {
    data = std::move(text);
  } else if (success && text.empty()) {
    data = ordered_json::object();
  } else {
    data = ordered_json::parse(repair_surrogate_escapes(text), nullptr, false);
    if (data.is_discarded()) {
      if (success) return rejected("answer " + std::to_string(status) + " is not JSON (" + url.for_log() + ")");
      data = std::move(text);
    }
  }
  ordered_json value = ordered_json::object();
  value["ok"] = success;
  value["status"] = status;
  value["data"] = std::move(data);
  return {true, std::move(value), {}};
}

void configure_page_http(bool dev_mode) {
  http_global_init();
  configure_origin_map(dev_mode);
}

}  // namespace zelvo::host
