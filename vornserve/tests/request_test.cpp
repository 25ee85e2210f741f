#include <gtest/gtest.h>

#include "http/request.h"

namespace vorn {
namespace {

struct TargetCase {
  const char *method;
  const char *target;
  const char *path;
  const char *rawQuery;
  const char *url;  // URLString()
};

TEST(RequestTarget, FillsFieldsAndKeepsTheEscapedForm) {
  const TargetCase cases[] = {
      {"GET", "/", "/", "", "/"},
      {"GET", "/a.txt?x=1&y", "/a.txt", "x=1&y", "/a.txt?x=1&y"},
      {"GET", "/a%20b?q=%20", "/a b", "q=%20", "/a%20b?q=%20"},
      {"GET", "/a?", "/a", "", "/a?"},
      {"GET", "/a?b?c", "/a", "b?c", "/a?b?c"},
      {"GET", "/%2e%2e/x", "/../x", "", "/%2e%2e/x"},
      {"GET", "/a%2Fb", "/a/b", "", "/a%2Fb"},
      {"GET", "/x%00y", std::string_view("/x\0y", 4).data(), "", "/x%00y"},
      {"GET", "/~user/!$&'()*+,;=:@", "/~user/!$&'()*+,;=:@", "", "/~user/!$&'()*+,;=:@"},
      {"GET", "http://host:8080/p%20q?r", "/p q", "r", "http://host:8080/p%20q?r"},
      {"GET", "http://host", "", "", "http://host"},
      {"OPTIONS", "*", "*", "", "*"},
      {"CONNECT", "host:443", "", "", "//host:443"},
  };
  for (const TargetCase &c : cases) {
    SCOPED_TRACE(c.target);
    Request r;
    r.method = c.method;
    ASSERT_TRUE(parseRequestTarget(r, c.target));
    std::string wantPath = std::string(c.target) == "/x%00y" ? std::string("/x\0y", 4) : c.path;
    EXPECT_EQ(r.path, wantPath);
    EXPECT_EQ(r.rawQuery, c.rawQuery);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.URLString(), c.url);
  }
}

TEST(RequestTarget, CharactersThatMustBeEscapedAreEscapedInTheUrlText) {
  Request r;
  r.method = "GET";
  ASSERT_TRUE(parseRequestTarget(r, "/a\"b%41"));
  EXPECT_EQ(r.path, "/a\"bA");
  // The path as sent is not a valid escaped form, so the decoded path is escaped afresh.
  EXPECT_EQ(r.URLString(), "/a%22bA");
}

TEST(RequestTarget, RejectsMalformedTargets) {
  for (const char *t : {"", "/%zz", "/a%2", "relative/path", "host:443"}) {
    SCOPED_TRACE(t);
    Request r;
    r.method = "GET";
    EXPECT_FALSE(parseRequestTarget(r, t));
  }
}

}  // namespace
}  // namespace vorn
