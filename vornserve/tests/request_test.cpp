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

namespace vorn {
namespace {

std::vector<HeaderMap::Field> fieldsOf(const HeaderMap &h) {
  auto f = h.fields();
  return {f.begin(), f.end()};
}

// Set, Add, Del and Get, names without regard to case and order kept; and the same after the
// map is cleared and used again, with the room its fields had before (a map reused for request
// after request must never show an earlier request's field).
TEST(HeaderMap, FieldsInOrderAndTheSameWhenReused) {
  HeaderMap h;
  for (int round = 0; round < 3; ++round) {
    h.clear();
    EXPECT_TRUE(h.fields().empty());
    EXPECT_EQ(h.Get("A"), nullptr);
    h.Add("A", "1");
    h.Add("b", "2");
    h.Add("a", "3");
    h.Add("C", std::string(round == 1 ? 5000 : 1, 'c'));
    h.Set("a", "one");  // the first keeps its place, the later ones go
    EXPECT_EQ(fieldsOf(h),
              (std::vector<HeaderMap::Field>{
                  {"A", "one"}, {"b", "2"}, {"C", std::string(round == 1 ? 5000 : 1, 'c')}}))
        << round;
    h.Del("B");
    h.Set("d", "4");
    EXPECT_EQ(*h.Get("D"), "4");
    EXPECT_EQ(fieldsOf(h),
              (std::vector<HeaderMap::Field>{
                  {"A", "one"}, {"C", std::string(round == 1 ? 5000 : 1, 'c')}, {"d", "4"}}))
        << round;
    if (round == 1) h.trim();
  }
  h.clear();
  h.Add("only", "x");
  EXPECT_EQ(fieldsOf(h), (std::vector<HeaderMap::Field>{{"only", "x"}}));
}

}  // namespace
}  // namespace vorn
