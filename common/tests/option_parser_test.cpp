/*
 * Drives OptionParser and quoteText through tables of inputs and exact expected results.
 * Registration hands the parser the addresses of plain variables and sets them to their defaults;
 * parse() then writes through those addresses and returns a status, an output text and the
 * arguments it left alone. Most tests build a new Fixture for each case, because values set by one
 * parse stay in the variables. The expected usage text is compared byte for byte, so a change to
 * spacing or wording in the parser fails several tests at once.
 */
#include "option_parser.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "quote.h"

namespace vorn {
namespace {

using Status = OptionParser::Status;

// A small option set with both kinds, one-letter and longer names.
struct Fixture {
  bool b = false;
  bool on = true;
  std::string s, text;
  OptionParser p{"prog"};
  // The parser holds pointers to this object's own members, so a Fixture must stay where it was
  // built: a copy's parser would still write into the original.
  Fixture() {
    p.addBool("b", &b, false, "a flag");
    p.addBool("on", &on, true, "on by default");
    p.addText("s", &s, "dflt", "short text");
    p.addText("text", &text, "", "long text");
  }
};

// A one-letter boolean has its help on the same line after a tab; the other forms put it on the
// next line, after four spaces and a tab.
constexpr const char *kUsage =
    "Usage of prog:\n"
    "  -b\ta flag\n"
    "  -on\n    \ton by default (default true)\n"
    "  -s string\n    \tshort text (default \"dflt\")\n"
    "  -text string\n    \tlong text\n";

TEST(OptionParser, AcceptedSyntax) {
  // The fields after args are the complete state expected after the parse, so an option the
  // arguments never mention must still hold its default.
  struct Case {
    std::vector<std::string> args;
    bool b, on;
    std::string s, text;
    std::vector<std::string> remaining;
  };
  // A value starts after the first equals sign, so "-s=a=b" gives "a=b". A boolean takes a value
  // only through an equals sign: in {"-on", "false", "-b"} the word "false" is the first
  // non-option, so on stays true and -b is never read.
  const Case cases[] = {
      {{}, false, true, "dflt", "", {}},
      {{"-b"}, true, true, "dflt", "", {}},
      {{"--b"}, true, true, "dflt", "", {}},
      {{"-on=false"}, false, false, "dflt", "", {}},
      {{"-s", "x"}, false, true, "x", "", {}},
      {{"--s=x"}, false, true, "x", "", {}},
      {{"-s=a=b"}, false, true, "a=b", "", {}},
      // The next argument is the value, even when it looks like an option.
      {{"-s", "-b"}, false, true, "-b", "", {}},
      {{"-text", "--"}, false, true, "dflt", "--", {}},
      // Empty values, last value wins.
      {{"-s="}, false, true, "", "", {}},
      {{"-s", ""}, false, true, "", "", {}},
      {{"-s=1", "-s", "2", "--s=3"}, false, true, "3", "", {}},
      {{"-on=false", "-on"}, false, true, "dflt", "", {}},
      // Stops: first non-option, lone "-", "--" consumed; what follows is left alone.
      {{"-b", "word", "-s", "x"}, true, true, "dflt", "", {"word", "-s", "x"}},
      {{"-on", "false", "-b"}, false, true, "dflt", "", {"false", "-b"}},
      {{"-", "-b"}, false, true, "dflt", "", {"-", "-b"}},
      {{"--", "-b"}, false, true, "dflt", "", {"-b"}},
      {{"-b", "--", "--"}, true, true, "dflt", "", {"--"}},
  };
  for (const Case &c : cases) {
    Fixture f;
    auto r = f.p.parse(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, Status::Ok) << where;
    EXPECT_EQ(r.output, "") << where;
    EXPECT_EQ(f.b, c.b) << where;
    EXPECT_EQ(f.on, c.on) << where;
    EXPECT_EQ(f.s, c.s) << where;
    EXPECT_EQ(f.text, c.text) << where;
    EXPECT_EQ(r.remaining, c.remaining) << where;
  }
}

TEST(OptionParser, BooleanSpellings) {
  for (const char *v : {"1", "t", "T", "TRUE", "true", "True"}) {
    Fixture f;
    // The fixture leaves b false, so only a real assignment can make it true; the second loop uses
    // on, which starts true, for the same reason.
    EXPECT_EQ(f.p.parse({std::string("-b=") + v}).status, Status::Ok) << v;
    EXPECT_TRUE(f.b) << v;
  }
  for (const char *v : {"0", "f", "F", "FALSE", "false", "False"}) {
    Fixture f;
    EXPECT_EQ(f.p.parse({std::string("-on=") + v}).status, Status::Ok) << v;
    EXPECT_FALSE(f.on) << v;
  }
}

TEST(OptionParser, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Undefined names and missing values are reported with one dash however they were typed, while
  // bad syntax repeats the argument as given. Parsing ends at the first error: {"-b", "-x", "-s"}
  // reports -x and never reaches the missing value of -s.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-b", "-x", "-s"}, "flag provided but not defined: -x"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-b", "--text"}, "flag needs an argument: -text"},
      {{"---b"}, "bad flag syntax: ---b"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"-on="}, "invalid boolean value \"\" for -on: parse error"},
      {{"-b=TrUe"}, "invalid boolean value \"TrUe\" for -b: parse error"},
      {{"-b=a\"\\\n"}, "invalid boolean value \"a\\\"\\\\\\n\" for -b: parse error"},
  };
  for (const Case &c : cases) {
    Fixture f;
    auto r = f.p.parse(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, Status::Error) << where;
    EXPECT_EQ(r.output, c.message + "\n" + kUsage) << where;
  }
}

TEST(OptionParser, HelpWordsWhenNotDefined) {
  for (const char *w : {"-help", "--help", "-h", "--h", "-help=1"}) {
    Fixture f;
    // The option before the help word is applied and the one after it is not, which the checks on
    // b and s tell apart.
    auto r = f.p.parse({"-b", w, "-s", "x"});
    EXPECT_EQ(r.status, Status::Help) << w;
    EXPECT_EQ(r.output, kUsage) << w;
    EXPECT_TRUE(f.b) << w;
    EXPECT_EQ(f.s, "dflt") << w;  // parsing ended at the help word
  }
  // A program that defines h gets an ordinary option; -help stays the help word.
  bool h = false;
  OptionParser p("srv");
  p.addBool("h", &h, false, "Print help");
  EXPECT_EQ(p.parse({"-h"}).status, Status::Ok);
  EXPECT_TRUE(h);
  auto r = p.parse({"--help"});
  EXPECT_EQ(r.status, Status::Help);
  EXPECT_EQ(r.output, "Usage of srv:\n  -h\tPrint help\n");
}

TEST(OptionParser, OptionListLayout) {
  Fixture f;
  EXPECT_EQ(f.p.usage(), kUsage);
  // The option list is the usage text without its heading line.
  EXPECT_EQ(f.p.optionList(), std::string(kUsage).substr(std::string("Usage of prog:\n").size()));

  // Character-code order puts capitals first; defaults are quoted with escapes; a false
  // boolean and an empty text show no default; a multi-line help stays indented.
  bool C = false, c = false;
  std::string t, q;
  // Registered as t, c, C, q but listed as C, c, q, t, so the output cannot simply follow
  // registration order.
  OptionParser p("/usr/bin/x y");
  p.addText("t", &t, "tab\there \"q\" \\", "text");
  p.addBool("c", &c, false, "lower");
  p.addBool("C", &C, true, "upper");
  p.addText("q", &q, "", "two\nlines");
  EXPECT_EQ(p.usage(),
            "Usage of /usr/bin/x y:\n"
            "  -C\tupper (default true)\n"
            "  -c\tlower\n"
            "  -q string\n    \ttwo\n    \tlines\n"
            "  -t string\n    \ttext (default \"tab\\there \\\"q\\\" \\\\\")\n");
}

TEST(OptionParser, RegistrationSetsDefaultsAndRefusesDuplicates) {
  // Both variables start with something other than their defaults, so the checks show that
  // registering alone overwrites them.
  bool b = true;
  std::string s = "old";
  OptionParser p("p");
  p.addBool("b", &b, false, "");
  p.addText("s", &s, "new", "");
  EXPECT_FALSE(b);
  EXPECT_EQ(s, "new");
  // Names are shared by both kinds: b is already a boolean, so adding it as text throws too.
  EXPECT_THROW(p.addText("b", &s, "", ""), std::logic_error);
}

TEST(OptionParser, ParseFromArgvSkipsProgramName) {
  Fixture f;
  const char *argv[] = {"prog", "-s", "v", "rest"};
  auto r = f.p.parse(4, argv);
  EXPECT_EQ(r.status, Status::Ok);
  EXPECT_EQ(f.s, "v");
  EXPECT_EQ(r.remaining, std::vector<std::string>{"rest"});
}

TEST(QuoteText, Escapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"0.0.0.0:80", "\"0.0.0.0:80\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"caf\xc3\xa9 \xe2\x96\xb6", "\"caf\xc3\xa9 \xe2\x96\xb6\""},  // printable UTF-8 kept
      {"\xc2\x85", "\"\\u0085\""},                                   // C1 control
      {"\xff\xc3", "\"\\xff\\xc3\""},                                // not UTF-8
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                                // overlong form
  };
  for (const Case &c : cases) EXPECT_EQ(quoteText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vorn
