// HTTP header fields: an ordered list of (name, value) lines with
// case-insensitive names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace http {

struct HeaderField {
  std::string name;
  std::string value;
};

class Header {
 public:
  // The first value of the field, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of the field, in the order received.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every line of the field with one line.
  void Set(std::string_view name, std::string_view value);
  // Appends a line.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<HeaderField>& Fields() const { return fields_; }
  void Clear() { fields_.clear(); }

 private:
  std::vector<HeaderField> fields_;
};

// ASCII case-insensitive comparison of field names.
bool NameEquals(std::string_view a, std::string_view b);

}  // namespace http
