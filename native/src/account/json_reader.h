#pragma once
// A small JSON reader that knows where it is. The ERP's account answers are read
// member by member, so a duplicate or ill-typed field can be reported with the line
// and column where it stands, which a DOM parser cannot do.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "../main/result.h"

namespace zelvo::account {

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  // The next byte, or -1 at the end.
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(text_[pos_]); }
  void advance() { ++pos_; }
  std::size_t pos() const { return pos_; }

  // One whole value (any kind) starting at the next non-blank byte.
  Result<nlohmann::ordered_json> value();
  // A string; the next byte must be its opening quote.
  Result<std::string> string();

  // "<what> at line L column C", pointing at the byte at `at` (the end of the text
  // when `at` lies beyond it, which names the last column read).
  Error error_at(std::string_view what, std::size_t at) const;
  // An error at the next byte, or at the end of the text.
  Error error_here(std::string_view what) const { return error_at(what, pos_); }

 private:
  Result<nlohmann::ordered_json> value(int depth);
  Result<nlohmann::ordered_json> number();
  Result<nlohmann::ordered_json> literal(std::string_view word, nlohmann::ordered_json v);
  Result<unsigned> hex4();

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace zelvo::account
