#pragma once
// The ERP account API's answer, which login and logout also hand to the page.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "../main/result.h"

namespace zelvo::account {

struct ApiResponse {
  bool success = false;
  std::optional<std::string> message;
  std::optional<std::string> error_code;
  std::optional<nlohmann::ordered_json> data;  // never holds JSON null
};

// Reads one whole body: an object (or an array of the four fields in order) with only
// white space around it. Errors name the problem and end with its line and column.
Result<ApiResponse> read_api_response(std::string_view text);

// Absent optional fields are left out, never written as null.
nlohmann::ordered_json write_api_response(const ApiResponse& r);

}  // namespace zelvo::account
