// Name enumerations and the snapshot. An enumeration gives its handle a fresh list before
// the library call; the library delivers every name through the callback before the call
// returns, so the list is taken afterwards, under the registry's lock, which is held until
// the operation returns.
#include "callbacks.h"
#include "libini.h"
#include "registry.h"
#include "text.h"

namespace libini {

namespace {

// Takes the names delivered for db's handle out of the registry: the list on success, an
// empty list and the error otherwise (the names delivered before a failure are dropped).
// The "returning" line names the connection only; the error goes back to the caller.
// The line's text depends on nothing the mutex guards, so it is made before the mutex is taken.
std::pair<std::vector<std::string>, ErrorOpt> collect(const IniDb &db, unsigned code,
                                                      detail::Mutex &mutex, detail::NameMap &map) {
  detail::Line returning("returning ");
  returning.value(db);
  detail::NameMap::node_type taken;
  ErrorOpt err;
  {
    std::lock_guard lock(mutex);
    taken = detail::takeNames(map, db.Handle);
    if (code != 0) err = setError(code);
    returning.print();
  }
  std::vector<std::string> names;
  if (!taken.empty() && code == 0) names = std::move(taken.mapped());
  return {std::move(names), std::move(err)};
}

}  // namespace

std::pair<std::vector<std::string>, ErrorOpt> IniDb::GetSectionNames() {
  detail::beginNames(detail::sectionMapMutex, detail::sectionMap(), Handle);
  const unsigned code = IniConfigGetSectionNames(Handle, libini_forward_SectionCallback);
  return collect(*this, code, detail::sectionMapMutex, detail::sectionMap());
}

std::pair<std::vector<std::string>, ErrorOpt> IniDb::GetEntryNames(const std::string &section) {
  detail::beginNames(detail::entryMapMutex, detail::entryMap(), Handle);
  unsigned code;
  {
    detail::CText csec(section);
    code = IniConfigGetEntryNames(Handle, libini_forward_EntryCallback, csec.get());
  }
  return collect(*this, code, detail::entryMapMutex, detail::entryMap());
}

std::pair<IniTree, ErrorOpt> IniDb::GetAll() {
  IniTree tree;
  auto [sections, err] = GetSectionNames();
  if (err) return {std::move(tree), std::move(err)};
  tree.Sections.reserve(sections.size());
  for (std::string &name : sections) {
    auto [entries, eerr] = GetEntryNames(name);
    if (eerr) return {std::move(tree), std::move(eerr)};
    IniSection section;
    section.Entries.reserve(entries.size());
    for (std::string &entry : entries) {
      std::string value = GetString(name, entry, "");
      section.Entries.push_back(IniEntry{std::move(entry), std::move(value)});
    }
    section.Name = std::move(name);
    tree.Sections.push_back(std::move(section));
  }
  return {std::move(tree), std::nullopt};
}

}  // namespace libini
