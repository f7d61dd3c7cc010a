// A direct JSON writer: appends to one string, no tree. Callers write keys in contract order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fernsift {

class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(uint64_t n);
  JsonWriter& value(bool b);
  JsonWriter& null();
  JsonWriter& value(const std::optional<std::string>& s) { return s ? value(*s) : null(); }
  JsonWriter& value(const std::optional<uint64_t>& n) { return n ? value(*n) : null(); }
  // Appends an already encoded JSON value.
  JsonWriter& raw(std::string_view json);

  void reserve(size_t n) { out_.reserve(n); }
  const std::string& str() const& { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool need_comma_ = false;
};

// The JSON string literal for s, quotes included.
std::string json_quote(std::string_view s);
void append_json_string(std::string& out, std::string_view s);
// The escaped characters of s without the quotes, for a string written in pieces.
void append_json_chars(std::string& out, std::string_view s);

}  // namespace fernsift
