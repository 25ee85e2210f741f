// One INI file as inidb keeps it and as the client library caches it.
//
// Sections and entries stay in file order and repeated names are kept. Lines that are not
// entries (comments, blank lines, anything unparsable) are kept verbatim so that a flush
// writes back the file as it was, apart from the entries that were put.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "pruvo/wire.h"

namespace vorn::pruvo {

struct VORN_STANDIN_EXPORT Line {
  enum Kind : uint8_t { kOther, kEntry };
  Kind kind = kOther;
  bool dirty = false;  // entry changed since the file was read: written as name=value
  std::string raw;     // the line as read, without its newline
  std::string name;
  std::string value;
};

struct VORN_STANDIN_EXPORT Section {
  std::string name;
  bool has_header = true;  // false only for the lines before the first header
  std::string header_raw;
  std::vector<Line> lines;
};

class VORN_STANDIN_EXPORT Document {
 public:
  Document();  // empty: only the (empty) part before the first header
  static Document Parse(std::string_view text);
  std::string Serialize() const;

  // Sections in file order. The part before the first header is the section "" and is
  // listed only when it holds an entry.
  std::vector<std::string> SectionNames() const;
  // Entries of every section of that name, in file order.
  std::vector<std::string> EntryNames(std::string_view section) const;
  // The same names, each handed to f in turn.
  template <typename F>
  void EachSectionName(F &&f) const {
    for (const Section &s : sections_)
      if (s.has_header || std::any_of(s.lines.begin(), s.lines.end(), IsEntry)) f(s.name);
  }
  template <typename F>
  void EachEntryName(std::string_view section, F &&f) const {
    for (const Section &s : sections_)
      if (s.name == section && (s.has_header || section.empty()))
        for (const Line &l : s.lines)
          if (IsEntry(l)) f(l.name);
  }
  bool SectionExists(std::string_view section) const;
  // The value of the last occurrence of the entry, or null.
  const std::string *Find(std::string_view section, std::string_view entry) const;
  // Changes the last occurrence of the entry; a new entry goes after the last entry of the
  // last section of that name; a new section goes at the end. Caller checks ValidPut first.
  void Put(std::string_view section, std::string_view entry, std::string_view value);

  // Whether a put of these texts would read back as the same section, entry and value.
  static bool ValidPut(std::string_view section, std::string_view entry, std::string_view value);

  // The logical content (sections and entries, no verbatim lines) for the wire.
  void EncodeSnapshot(Writer &w) const;
  static Document DecodeSnapshot(Reader &r);

 private:
  static bool IsEntry(const Line &l) { return l.kind == Line::kEntry; }
  std::vector<Section> sections_;
};

}  // namespace vorn::pruvo
