/*
 * Checks Result and Error through a function that yields a string or a failure, then through
 * failures built from a system error code.
 */
#include "result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

namespace vorn {
namespace {

Result<std::string> lookUp(bool found) {
  if (!found) return failure("not found");
  return std::string("value");
}

TEST(Result, HoldsTheValueOrTheError) {
  Result<std::string> hit = lookUp(true);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, "value");
  Result<std::string> miss = lookUp(false);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message(), "not found");
  EXPECT_FALSE(miss.error().code());
  try {
    (void)miss.value();
    // Reached only when value() does not throw; without it such a return would pass unnoticed.
    ADD_FAILURE() << "value() of an error returned";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "not found");
  }
}

TEST(Result, AnErrorKnownByItsCodeAlone) {
  Result<> r = failure(boost::system::error_code(ENOENT, boost::system::system_category()));
  ASSERT_FALSE(r);
  // These words are the C library's text for ENOENT, so they depend on the platform.
  EXPECT_EQ(r.error().message(), "No such file or directory");
  // Words of its own win over the code's.
  Error e = failure("open x: no such file or directory", ENOENT);
  EXPECT_EQ(e.message(), "open x: no such file or directory");
  EXPECT_EQ(e.code().value(), ENOENT);
  EXPECT_TRUE(Result<>{});
}

}  // namespace
}  // namespace vorn
