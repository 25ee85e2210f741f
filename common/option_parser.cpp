/*
 * Registered options sit in one vector, each with a raw pointer to the caller's variable, and
 * parse walks the arguments once, writing through those pointers as it goes. Options therefore
 * have to be added before parse runs, and their targets must still be alive then. The first bad
 * argument ends the walk through fail, which puts the usage after the message; options accepted
 * before it have already changed their targets.
 */
#include "option_parser.h"

#include <algorithm>
#include <stdexcept>

#include "quote.h"

namespace vorn {
namespace {

// The accepted spellings; anything else is refused rather than guessed at.
bool parseBool(std::string_view v, bool &out) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(yes), std::end(yes), v) != std::end(yes)) {
    out = true;
    return true;
  }
  if (std::find(std::begin(no), std::end(no), v) != std::end(no)) {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

OptionParser::OptionParser(std::string program) : program_(std::move(program)) {}

void OptionParser::addBool(std::string name, bool *target, bool defaultValue, std::string help) {
  // Checked before the target is written, so a refused duplicate leaves the variable it was given
  // untouched.
  if (find(name)) throw std::logic_error("option redefined: " + name);
  *target = defaultValue;
  options_.push_back(
      {std::move(name), true, target, nullptr, defaultValue ? "true" : "false", std::move(help)});
}

void OptionParser::addText(std::string name, std::string *target, std::string defaultValue,
                           std::string help) {
  if (find(name)) throw std::logic_error("option redefined: " + name);
  *target = defaultValue;
  // The default was copied into the target first because it is moved away here, to be shown later
  // by optionList.
  options_.push_back(
      {std::move(name), false, nullptr, target, std::move(defaultValue), std::move(help)});
}

// The pointer leads into options_, so adding another option may invalidate it.
const OptionParser::Option *OptionParser::find(std::string_view name) const {
  for (const Option &o : options_)
    if (o.name == name) return &o;
  return nullptr;
}

OptionParser::Outcome OptionParser::fail(std::string message) const {
  Outcome r;
  r.status = Status::Error;
  r.output = std::move(message);
  r.output.push_back('\n');
  r.output.append(usage());
  return r;
}

OptionParser::Outcome OptionParser::parse(int argc, const char *const *argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse(args);
}

OptionParser::Outcome OptionParser::parse(const std::vector<std::string> &args) {
  std::size_t i = 0;
  // i is the first argument not yet consumed; wherever the loop stops, the rest from i on becomes
  // remaining.
  while (i < args.size()) {
    const std::string &arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option, or a lone "-"
    std::size_t hyphens = 1;
    if (arg[1] == '-') {
      hyphens = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(hyphens);
    // Refuses forms such as ---x and --=x.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    // Stepping past the option now makes i the index of a possible separate value.
    ++i;

    bool joined = false;
    std::string_view value;
    // Only the first equals sign splits: -a=b=c gives the name a and the value b=c. The value is
    // cut out before name is shortened, since both come from the same view.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      joined = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Option *opt = find(name);
    if (!opt) {
      // Reached only when find fails, so a registered option named help or h takes precedence over
      // the built-in one.
      if (name == "help" || name == "h") {
        Outcome r;
        r.status = Status::Help;
        r.output = usage();
        return r;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    if (opt->isBool) {
      // A bare option keeps this true. With -C= the empty value does reach parseBool, which
      // refuses it.
      bool v = true;
      if (joined && !parseBool(value, v))
        return fail("invalid boolean value " + quoteText(value) + " for -" + std::string(name) +
                    ": parse error");
      *opt->boolTarget = v;
    } else {
      if (!joined) {
        if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
        value = args[i++];
      }
      opt->textTarget->assign(value);
    }
  }
  Outcome r;
  r.remaining.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string OptionParser::optionList() const {
  std::vector<const Option *> sorted;
  for (const Option &o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option *a, const Option *b) { return a->name < b->name; });

  std::string out;
  for (const Option *o : sorted) {
    // A boolean with a one-letter name makes exactly four characters here, the longest that keeps
    // its help on the same line; the word added for a text option always exceeds that.
    std::string entry = "  -" + o->name;
    if (!o->isBool) entry.append(" string");
    // A short entry keeps its help on the same line; a longer one moves it under the name.
    entry.append(entry.size() <= 4 ? "\t" : "\n    \t");
    for (char c : o->help) {
      if (c == '\n')
        entry.append("\n    \t");
      else
        entry.push_back(c);
    }
    // A false or empty default is left out of the entry.
    if (o->isBool) {
      if (o->defaultText == "true") entry.append(" (default true)");
    } else if (!o->defaultText.empty()) {
      entry.append(" (default " + quoteText(o->defaultText) + ")");
    }
    entry.push_back('\n');
    out.append(entry);
  }
  return out;
}

std::string OptionParser::usage() const { return "Usage of " + program_ + ":\n" + optionList(); }

}  // namespace vorn
