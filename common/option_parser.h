// The command-line option parser that vornserve and vorn-dbtest share, so that both speak
// the same syntax and write the same messages and option lists.
//
// Syntax: an option is one or two hyphens and its name. A text option takes its value
// joined with "=" or as the next argument, whatever that holds; a boolean option alone
// means true and takes a value only joined ("-C=false"). Parsing stops at the first
// argument that is not an option, at a lone "-", or after "--" (which is consumed). The
// last value given wins; empty values are accepted.
//
// The parser never writes and never exits: it hands back what happened, and the program
// writes `output` to standard error and picks its exit status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn {

class OptionParser {
 public:
  enum class Status {
    Ok,     // every option parsed; `remaining` holds what follows them
    Help,   // -help, --help (or -h when no option h is defined): `output` is the usage
    Error,  // `output` is the message line and the usage
  };
  struct Outcome {
    Status status = Status::Ok;
    std::string output;
    std::vector<std::string> remaining;
  };

  // `program` is the invocation name shown in "Usage of %s:".
  explicit OptionParser(std::string program);

  // Registers an option and sets its target to the default at once. A name registered
  // twice is a programming error (std::logic_error).
  void addBool(std::string name, bool *target, bool defaultValue, std::string help);
  void addText(std::string name, std::string *target, std::string defaultValue, std::string help);

  // `args` are the arguments after the invocation name.
  Outcome parse(const std::vector<std::string> &args);
  Outcome parse(int argc, const char *const *argv);  // skips argv[0]

  // Every option in character-code order of their names, one entry each.
  std::string optionList() const;
  // "Usage of <program>:\n" followed by the option list.
  std::string usage() const;

 private:
  struct Option {
    std::string name;
    bool isBool;
    bool *boolTarget;
    std::string *textTarget;
    std::string defaultText;  // "true"/"false" for booleans
    std::string help;
  };
  const Option *find(std::string_view name) const;
  Outcome fail(std::string message) const;

  std::string program_;
  std::vector<Option> options_;
};

}  // namespace vorn
