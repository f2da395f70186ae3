#include "http/header.h"

namespace http {

bool NameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view Header::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (NameEquals(f.name, name)) return f.value;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (NameEquals(f.name, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (NameEquals(f.name, name)) out.push_back(f.value);
  }
  return out;
}

void Header::Set(std::string_view name, std::string_view value) {
  bool done = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (NameEquals(it->name, name)) {
      if (!done) {
        it->value = std::string(value);
        done = true;
        ++it;
      } else {
        it = fields_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!done) fields_.push_back({std::string(name), std::string(value)});
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const HeaderField& f) { return NameEquals(f.name, name); });
}

}  // namespace http
