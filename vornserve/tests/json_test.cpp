/*
 * Pins the exact JSON text that the string escaper and the indented SystemIni encoder produce.
 * String cases pass through jsonQuoted, which collects one appendString call in a fresh string.
 * Document cases compare encodeIndent's whole output, so key order, four-space steps and the
 * absence of a final line feed are all fixed here.
 */
#include <gtest/gtest.h>

#include "system/json.h"
#include "system/system_ini.h"

namespace vorn {
namespace {

std::string jsonQuoted(std::string_view s) {
  std::string out;
  json::appendString(out, s);
  return out;
}

TEST(JsonString, EscapingTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text 10%", R"("plain text 10%")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a href='x'>&", R"("\u003ca href='x'\u003e\u0026")"},
      {"\x7f", "\"\x7f\""},  // DEL unchanged
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated: each byte on its own
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const Case &c : cases) EXPECT_EQ(jsonQuoted(c.in), c.want) << "input: " << c.in;
}

TEST(SystemIniJson, EmptyListIsThreeLines) {
  EXPECT_EQ(encodeIndent(SystemIni{}), "{\n    \"interfaces\": []\n}");
}

TEST(SystemIniJson, LayoutWithTwoInterfaces) {
  // Empty addresses are still written as "", so eth1 has the same three keys as eth0.
  SystemIni doc{{{"eth0", "10.0.0.1/24", "fe80::1/64"}, {"eth1", "", ""}}};
  EXPECT_EQ(encodeIndent(doc),
            "{\n"
            "    \"interfaces\": [\n"
            "        {\n"
            "            \"name\": \"eth0\",\n"
            "            \"v4address\": \"10.0.0.1/24\",\n"
            "            \"v6address\": \"fe80::1/64\"\n"
            "        },\n"
            "        {\n"
            "            \"name\": \"eth1\",\n"
            "            \"v4address\": \"\",\n"
            "            \"v6address\": \"\"\n"
            "        }\n"
            "    ]\n"
            "}");
}

}  // namespace
}  // namespace vorn
