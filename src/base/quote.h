// Quoted text, as messages show a value that may hold any byte.
#pragma once

#include <string>
#include <string_view>

namespace base {

// A double-quoted string with backslash escapes, as printed by a "%q" in a
// message: \a \b \f \n \r \t \v \\ \" for those characters, printable
// Unicode unchanged, other runes as \xHH (bytes below 0x80 and invalid
// UTF-8), \uHHHH or \UHHHHHHHH.
std::string Quote(std::string_view s);

}  // namespace base
