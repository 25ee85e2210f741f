// Default text forms: a record as "{fields}", a list as "[items]", a reference as "&{...}".
#include "libini.h"

namespace libini {

void appendText(std::string &out, const Error &e) { out.append(e.message); }

// Dereferencing selects the Error overload, so a failure shows its bare message.
void appendText(std::string &out, const ErrorOpt &e) {
  if (e)
    appendText(out, *e);
  else
    out.append("<nil>");
}

// Handle 7 with path /a.ini gives "&{7 /a.ini}".
void appendText(std::string &out, const IniDb &db) {
  out.append("&{");
  out.append(std::to_string(db.Handle));
  out.push_back(' ');
  out.append(db.Path);
  out.push_back('}');
}

void appendText(std::string &out, const IniEntry &e) {
  out.push_back('{');
  out.append(e.Name);
  out.push_back(' ');
  out.append(e.Value);
  out.push_back('}');
}

// Section net with mtu 1500 and up 1 gives "{net [{mtu 1500} {up 1}]}"; without entries, "{net
// []}".
void appendText(std::string &out, const IniSection &s) {
  out.push_back('{');
  out.append(s.Name);
  out.append(" [");
  for (std::size_t i = 0; i < s.Entries.size(); ++i) {
    // The space goes before each item but the first, so none is left at the end.
    if (i) out.push_back(' ');
    appendText(out, s.Entries[i]);
  }
  out.append("]}");
}

// A tree without sections gives "&{[]}".
void appendText(std::string &out, const IniTree &tree) {
  out.append("&{[");
  for (std::size_t i = 0; i < tree.Sections.size(); ++i) {
    if (i) out.push_back(' ');
    appendText(out, tree.Sections[i]);
  }
  out.append("]}");
}

}  // namespace libini
