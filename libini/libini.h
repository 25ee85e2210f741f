// libini: the server's binding to the configuration client library.
//
// IniDb is one connection to a file of the inidb service. Failures come back as error values
// beside the results; a result code the library's contract does not know throws
// UnknownErrorType. Diagnostics go to standard output as plain lines, one write each.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <ini_config.h>

namespace libini {

// An error carries only its fixed message.
struct Error {
  std::string message;
  bool operator==(const Error &) const = default;
};
using ErrorOpt = std::optional<Error>;  // empty: no error, rendered "<nil>"

// A result code outside the library's contract.
class UnknownErrorType : public std::runtime_error {
 public:
  UnknownErrorType() : std::runtime_error("I don't know this error type") {}
};

// The error for a non-zero result code; any code but 1..5 throws UnknownErrorType. Codes are
// handled as the unsigned number the library put in the enum's four bytes: a library may hand
// back values the enum does not name.
Error setError(unsigned code);

// The snapshot of one file: sections and entries in the library's order, repeats kept.
struct IniEntry {
  std::string Name, Value;
  bool operator==(const IniEntry &) const = default;
};
struct IniSection {
  std::string Name;
  std::vector<IniEntry> Entries;
  bool operator==(const IniSection &) const = default;
};
struct IniTree {
  std::vector<IniSection> Sections;
  bool operator==(const IniTree &) const = default;
};

struct IniDb {
  INI_HANDLE Handle = 0;
  std::string Path;

  ErrorOpt Flush();
  ErrorOpt Destroy();
  // Destroy for callers that have no use for the result.
  void Close();

  std::pair<std::vector<std::string>, ErrorOpt> GetSectionNames();
  std::pair<std::vector<std::string>, ErrorOpt> GetEntryNames(const std::string &section);
  // Whatever the library answers, its default answer included; no error is reported.
  std::string GetString(const std::string &section, const std::string &entry,
                        const std::string &dflt);
  std::string GetStringRaw(const std::string &section, const std::string &entry,
                           const std::string &dflt);
  // The whole file; on a failed enumeration, the sections finished so far and the error.
  std::pair<IniTree, ErrorOpt> GetAll();

  bool SectionExists(const std::string &section);
  bool EntryExists(const std::string &section, const std::string &entry);
  int GetInt(const std::string &section, const std::string &entry, int dflt);
  // Booleans are stored by the library's boolean store and read back through its integer
  // read: any non-zero value is true.
  bool GetBool(const std::string &section, const std::string &entry, bool dflt);
  ErrorOpt PutString(const std::string &section, const std::string &entry,
                     const std::string &value);
  ErrorOpt PutInt(const std::string &section, const std::string &entry, int value);
  // The library's boolean store reports nothing the contract lets us read.
  void PutBool(const std::string &section, const std::string &entry, bool value);
};

// Opens a connection. The IniDb comes back also when the open failed: its Handle is whatever
// the library returned, and the caller has nothing to destroy.
std::pair<IniDb, ErrorOpt> NewIniDb(const std::string &path, const std::string &sockpath,
                                    int flags);

// Default text forms, for the server's log and the binding's own lines.
void appendText(std::string &out, const Error &e);       // its message
void appendText(std::string &out, const ErrorOpt &e);    // its message, or "<nil>"
void appendText(std::string &out, const IniDb &db);      // "&{handle path}"
void appendText(std::string &out, const IniTree &tree);  // "&{[section ...]}"
void appendText(std::string &out, const IniSection &s);  // "{name [entry ...]}"
void appendText(std::string &out, const IniEntry &e);    // "{name value}"

}  // namespace libini

// The library's callbacks. The binding hands the library forwarding functions that call these.
extern "C" {
void PutStringMonitor(INI_HANDLE handle, const char *section, const char *entry, const char *value);
void SetVariableMonitor(INI_HANDLE handle, const char *variable, const char *value);
void TransactionMonitor(INI_HANDLE handle, int transaction_start);
void ErrorMonitor(INI_HANDLE handle, int code, const char *error_string);
void SectionCallback(INI_HANDLE handle, const char *name);
void EntryCallback(INI_HANDLE handle, const char *name);
}
