// Content types by file-name extension: a built-in table, extended and overridden by the
// system's MIME type files, read once at first use.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vorn {

// The extension of a file name: from its last "." on, within the last path element; "" when
// there is none.
std::string_view extensionOf(std::string_view name);

// The content type for an extension such as ".html" (the dot included), from the process's
// table (built in, then "/etc/mime.types" and its kin): an exact match first, then the
// extension lower-cased. "" when unknown.
std::string_view typeByExtension(std::string_view ext);

// One such table. The process's own is built once; tests build their own from files of their
// choosing.
class ContentTypes {
 public:
  ContentTypes();  // the built-in table alone
  // Reads one file in mime.types format ("type ext ext ...", "#" comments); a missing or
  // unreadable file is skipped. Its entries replace earlier ones for the same extension.
  void loadFile(const std::string &path);
  std::string_view lookup(std::string_view ext) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;
  void set(std::string_view ext, std::string type);

  Map exact_;  // as written
  Map lower_;  // keyed by the lower-cased extension
};

}  // namespace vorn
