/*
 * Turns the text of an INI file into sections holding lines, answers lookups on them, and applies
 * puts in memory. Two forms leave it: Serialize gives back the file's text, comments included,
 * while EncodeSnapshot gives only the names and values that a cached copy needs. The first section
 * is the headerless part before any header, and the constructor, Parse and DecodeSnapshot all see
 * to it that it is there. Put relies on ValidPut having been asked first, since it checks nothing
 * itself.
 */
#include "pruvo/document.h"

namespace vorn::pruvo {
namespace {

// Strips spaces and tabs only, so a '\r' survives. The result is a view into the memory of s and
// is empty when s is all blanks.
std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Line breaks would start a new line of the file; NUL cannot come from a C caller.
bool HasLineBreak(std::string_view s) {
  // The length is given because the literal holds a NUL, where a view made from the bare pointer
  // would end.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool Padded(std::string_view s) { return Trim(s).size() != s.size(); }

// The empty name matches both the headerless part and any section written as "[]".
bool Named(const Section &s, std::string_view name) {
  return s.name == name && (s.has_header || name.empty());
}

}  // namespace

Document::Document() { sections_.push_back(Section{"", false, "", {}}); }

Document Document::Parse(std::string_view text) {
  Document d;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without '\n' is still taken, and "a\n" gives one line, not a second empty one.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

    std::string_view body = line;
    if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
    std::string_view t = Trim(body);
    Line l;
    // The raw text keeps its '\r', so untouched CRLF lines are written back as CRLF.
    l.raw = std::string(line);
    if (!t.empty() && t[0] == '[' && t.find(']') != std::string_view::npos) {
      size_t close = t.find(']');
      // The first ']' ends the name, and whatever follows it lives on only in the raw header.
      d.sections_.push_back(Section{std::string(Trim(t.substr(1, close - 1))), true, l.raw, {}});
      continue;
    }
    if (!t.empty() && t[0] != ';' && t[0] != '#') {
      size_t eq = t.find('=');
      // The first '=' divides, so "k = a ; b = c" has the value "a ; b = c". A line such as "=x"
      // has no name and stays a verbatim line.
      if (eq != std::string_view::npos && !Trim(t.substr(0, eq)).empty()) {
        l.kind = Line::kEntry;
        l.name = std::string(Trim(t.substr(0, eq)));
        l.value = std::string(Trim(t.substr(eq + 1)));
      }
    }
    d.sections_.back().lines.push_back(std::move(l));
  }
  return d;
}

std::string Document::Serialize() const {
  std::string out;
  for (const Section &s : sections_) {
    if (s.has_header) out.append(s.header_raw).push_back('\n');
    for (const Line &l : s.lines) {
      if (l.kind == Line::kEntry && l.dirty)
        out.append(l.name).append("=").append(l.value);
      else
        out.append(l.raw);
      // Each line gets a newline, so a file whose last line had none gains one.
      out.push_back('\n');
    }
  }
  return out;
}

std::vector<std::string> Document::SectionNames() const {
  std::vector<std::string> names;
  EachSectionName([&](const std::string &n) { names.push_back(n); });
  return names;
}

std::vector<std::string> Document::EntryNames(std::string_view section) const {
  std::vector<std::string> names;
  EachEntryName(section, [&](const std::string &n) { names.push_back(n); });
  return names;
}

bool Document::SectionExists(std::string_view section) const {
  for (const Section &s : sections_) {
    if (s.has_header && s.name == section) return true;
    if (!s.has_header && section.empty())
      for (const Line &l : s.lines)
        if (l.kind == Line::kEntry) return true;
  }
  return false;
}

const std::string *Document::Find(std::string_view section, std::string_view entry) const {
  const std::string *found = nullptr;
  for (const Section &s : sections_)
    if (Named(s, section))
      for (const Line &l : s.lines)
        if (l.kind == Line::kEntry && l.name == entry) found = &l.value;
  // The pointer leads into this document, so a later Put can change or move the string behind it.
  return found;
}

void Document::Put(std::string_view section, std::string_view entry, std::string_view value) {
  Line *last = nullptr;
  Section *last_section = nullptr;
  for (Section &s : sections_) {
    if (!Named(s, section)) continue;
    last_section = &s;
    for (Line &l : s.lines)
      if (l.kind == Line::kEntry && l.name == entry) last = &l;
  }
  if (last) {
    last->value = std::string(value);
    last->dirty = true;
    return;
  }
  Line l;
  l.kind = Line::kEntry;
  l.dirty = true;
  l.name = std::string(entry);
  l.value = std::string(value);
  // The section "" is found in the headerless part, so an entry without a section makes no new
  // header.
  if (!last_section) {
    sections_.push_back(Section{std::string(section), true, "[" + std::string(section) + "]", {}});
    sections_.back().lines.push_back(std::move(l));
    return;
  }
  // After the section's last entry, so that comments and blank lines closing the section
  // stay where they were; in a section without entries, before its trailing blank lines.
  auto &lines = last_section->lines;
  // With the lines "host = a", a comment and a blank, the last entry is at 0 and the new one goes
  // in at 1, ahead of the comment.
  size_t at = lines.size();
  bool any_entry = false;
  for (size_t i = lines.size(); i-- > 0;)
    if (lines[i].kind == Line::kEntry) {
      at = i + 1;
      any_entry = true;
      break;
    }
  if (!any_entry)
    while (at > 0 && Trim(lines[at - 1].raw).empty()) --at;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(l));
}

bool Document::ValidPut(std::string_view section, std::string_view entry, std::string_view value) {
  if (HasLineBreak(section) || HasLineBreak(entry) || HasLineBreak(value)) return false;
  if (section.find(']') != std::string_view::npos || Padded(section)) return false;
  // The empty check has to come before entry[0] is read below.
  if (entry.empty() || Padded(entry) || entry.find('=') != std::string_view::npos) return false;
  // An entry "[c" with the value "x]" would be written as "[c=x]" and read back as a header.
  if (entry[0] == '[' || entry[0] == ';' || entry[0] == '#') return false;
  // A value is read back without its surrounding blanks.
  return !Padded(value);
}

void Document::EncodeSnapshot(Writer &w) const {
  w.u32(static_cast<uint32_t>(sections_.size()));
  for (const Section &s : sections_) {
    w.u8(s.has_header ? 1 : 0).str(s.name);
    // The count goes ahead of the entries, so they are counted in a pass of their own.
    uint32_t n = 0;
    for (const Line &l : s.lines) n += l.kind == Line::kEntry;
    w.u32(n);
    for (const Line &l : s.lines)
      if (l.kind == Line::kEntry) w.str(l.name).str(l.value);
  }
}

Document Document::DecodeSnapshot(Reader &r) {
  Document d;
  // The snapshot brings its own headerless part, which replaces the constructor's.
  d.sections_.clear();
  uint32_t ns = r.u32();
  for (uint32_t i = 0; i < ns; ++i) {
    Section s;
    s.has_header = r.u8() != 0;
    s.name = r.str();
    uint32_t ne = r.u32();
    for (uint32_t j = 0; j < ne; ++j) {
      // Raw stays empty and dirty unset, so this copy serves lookups but cannot reproduce the
      // file's text.
      Line l;
      l.kind = Line::kEntry;
      l.name = r.str();
      l.value = r.str();
      s.lines.push_back(std::move(l));
    }
    d.sections_.push_back(std::move(s));
  }
  if (d.sections_.empty() || d.sections_[0].has_header) throw DecodeError("bad snapshot");
  return d;
}

}  // namespace vorn::pruvo
