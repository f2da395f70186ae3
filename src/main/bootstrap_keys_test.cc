/*
 * Runs the built-in key text through token::ParsePublicKeys, so a key line that does not parse
 * fails here, and checks its layout.
 */
#include "main/bootstrap_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "build_config.h"
#include "token/keyline.h"

namespace tarvelo {
namespace {

TEST(BootstrapKeysTest, OneKeyAfterComments) {
  const std::string text = bootstrapKeyText();
  auto keys = token::ParsePublicKeys(text);
  ASSERT_TRUE(keys.ok()) << keys.error().Text();
  ASSERT_EQ(keys->size(), 1u);
  const std::string line = build_config::kBootstrapKeyLine;
  EXPECT_EQ(keys->begin()->first, line.substr(0, line.find(':')));
  // Comments first, the key line last.
  EXPECT_EQ(text.front(), '#');
  // The extra 1 is the newline that follows the key line.
  EXPECT_EQ(text.substr(text.size() - line.size() - 1), line + "\n");
}

}  // namespace
}  // namespace tarvelo
