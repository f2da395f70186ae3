// The bootstrap keys built into the program.
#pragma once

#include <string>

namespace tarvelo {

// The key text of the bootstrap keys (comment lines, then one kid:base64
// line from the build configuration).
std::string bootstrapKeyText();

}  // namespace tarvelo
