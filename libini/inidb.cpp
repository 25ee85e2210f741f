// The connection: open, flush, destroy, and the single-value operations.
#include <cstring>

#include "callbacks.h"
#include "libini.h"
#include "text.h"

namespace libini {

using detail::CText;
using detail::fromC;
using detail::Line;

namespace {

// The code the library wrote, read as the unsigned number in its four bytes: values outside
// the enum's names must not be loaded as the enum.
unsigned rawCode(const IniConfigResult_t &result) {
  unsigned raw;
  std::memcpy(&raw, &result, sizeof raw);
  return raw;
}

}  // namespace

std::pair<IniDb, ErrorOpt> NewIniDb(const std::string &path, const std::string &sockpath,
                                    int flags) {
  IniConfigResult_t result = QEL_SUCCESS;
  IniDb db;
  db.Path = path;
  Line("asked to open connection to ").text(path).text(" at ").text(sockpath).print();
  {
    CText cpath(path), csock(sockpath);
    db.Handle = CreateIniConfigInstance(
        cpath.get(), csock.get(), flags, libini_forward_PutStringMonitor,
        libini_forward_SetVariableMonitor, libini_forward_TransactionMonitor,
        libini_forward_ErrorMonitor, &result);
  }
  const unsigned code = rawCode(result);
  Line("db.Handle is ").num(db.Handle).print();
  ErrorOpt err;
  if (code != 0) err = setError(code);
  Line("returning ").value(db).text(", ").value(err).print();
  return {std::move(db), std::move(err)};
}

ErrorOpt IniDb::Flush() {
  const unsigned code = FlushIniConfig(Handle);
  if (code != 0) return setError(code);
  return std::nullopt;
}

// Neither touches the name registries (nor any lock of ours): a handle holds a list there only
// while one of its enumerations runs, and names arriving for it later are dropped.
ErrorOpt IniDb::Destroy() {
  const unsigned code = DestroyIniConfigInstance(Handle);
  if (code != 0) return setError(code);
  return std::nullopt;
}

void IniDb::Close() { (void)DestroyIniConfigInstance(Handle); }

std::string IniDb::GetString(const std::string &section, const std::string &entry,
                             const std::string &dflt) {
  CText csec(section), cent(entry), cdef(dflt);
  // The library's text lives until someone frees this handle's strings: copy it at once.
  return fromC(IniConfigGetString(Handle, csec.get(), cent.get(), cdef.get()));
}

std::string IniDb::GetStringRaw(const std::string &section, const std::string &entry,
                                const std::string &dflt) {
  CText csec(section), cent(entry), cdef(dflt);
  return fromC(IniConfigGetStringRaw(Handle, csec.get(), cent.get(), cdef.get()));
}

bool IniDb::SectionExists(const std::string &section) {
  CText csec(section);
  return IniConfigSectionExists(Handle, csec.get()) != 0;
}

bool IniDb::EntryExists(const std::string &section, const std::string &entry) {
  CText csec(section), cent(entry);
  return IniConfigEntryExists(Handle, csec.get(), cent.get()) != 0;
}

int IniDb::GetInt(const std::string &section, const std::string &entry, int dflt) {
  CText csec(section), cent(entry);
  return IniConfigGetInt(Handle, csec.get(), cent.get(), dflt);
}

bool IniDb::GetBool(const std::string &section, const std::string &entry, bool dflt) {
  CText csec(section), cent(entry);
  return IniConfigGetInt(Handle, csec.get(), cent.get(), dflt ? 1 : 0) != 0;
}

ErrorOpt IniDb::PutString(const std::string &section, const std::string &entry,
                          const std::string &value) {
  unsigned code;
  {
    CText csec(section), cent(entry), cval(value);
    code = IniConfigPutString(Handle, csec.get(), cent.get(), cval.get());
  }
  if (code != 0) return setError(code);
  return std::nullopt;
}

ErrorOpt IniDb::PutInt(const std::string &section, const std::string &entry, int value) {
  unsigned code;
  {
    CText csec(section), cent(entry);
    code = IniConfigPutInt(Handle, csec.get(), cent.get(), value);
  }
  if (code != 0) return setError(code);
  return std::nullopt;
}

void IniDb::PutBool(const std::string &section, const std::string &entry, bool value) {
  CText csec(section), cent(entry);
  (void)IniConfigPutBool(Handle, csec.get(), cent.get(), value ? 1 : 0);
}

}  // namespace libini
