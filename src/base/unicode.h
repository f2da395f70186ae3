// Unicode runes in UTF-8 text: decoding, encoding, classes and case folding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Decodes one UTF-8 rune at s[i]; sets size (1 for an invalid byte, which
// yields U+FFFD).
char32_t DecodeRune(std::string_view s, size_t i, size_t* size);
void AppendRune(std::string* out, char32_t r);

// Whether r is Unicode white space.
bool IsSpace(char32_t r);
// Whether r is printable as it is (letters, marks, numbers, punctuation,
// symbols and the ASCII space); what a quoted text shows unescaped.
bool IsPrint(char32_t r);

// Lower-cases every rune (Unicode simple mapping; ASCII fast path).
std::string ToLower(std::string_view s);
// Whether a and b are equal under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace base
