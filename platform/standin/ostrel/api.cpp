// The library's C functions (ini_config.h) on top of Library.
#include <ini_config.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "ostrel/library.h"

// Functions that take a handle, apart from the destroy, look it up as a shared Connection, which
// keeps the object alive for the whole call even if another thread destroys the handle. Reads then
// take one of two paths: a connection that uses its cache searches its own copy of the document
// under its lock, and one that does not sends a request and decodes the reply. Puts and flushes go
// to the service on both kinds of connection. Strings handed out are filed under the calling
// thread and last until that thread frees them or the handle is destroyed.
#define OSTREL_API extern "C" __attribute__((visibility("default")))

namespace {

using vorn::ostrel::Connection;
using vorn::ostrel::Library;
using vorn::pruvo::Document;
using vorn::pruvo::Msg;
using vorn::pruvo::Reader;
using vorn::pruvo::Writer;

IniConfigResult_t Code(int c) { return static_cast<IniConfigResult_t>(c); }

// Needs no lock: the flags are set before the handle enters the table and stay as they are.
bool Cached(const Connection &c) { return !(c.flags & INI_FLAG_DISABLE_CACHE); }

// Decodes the part of a reply after its code and version.
template <typename F>
bool Decode(const std::string &rest, F &&f) {
  // Reader wants a header; give it a dummy one.
  std::string body(5, '\0');
  body += rest;
  try {
    Reader r(body);
    f(r);
    r.end();
    return true;
  } catch (const vorn::pruvo::DecodeError &) {
    // `f` may have run in part by now, and what it wrote stays written.
    return false;
  }
}

// Hands `use` the value of an entry (null when it is missing or cannot be read) and returns
// what `use` does. From the cache, `use` runs under the connection's lock, so that it may take
// what it needs straight out of the document.
template <typename F>
auto Lookup(Connection &c, const char *section, const char *entry, F &&use) {
  if (!section || !entry) return use(nullptr);
  Library &lib = Library::Get();
  if (Cached(c)) {
    std::unique_lock lk(c.mu);
    // Sleeps until this copy has reached the highest version seen for the document by this
    // process. If another handle's put was answered with version 8 and this copy is at 7, the read
    // waits for update 8.
    lib.WaitFresh(c, lk);
    // The wait also ends when the connection is lost or closed, so the state is checked after it;
    // the entry then counts as missing.
    return use(c.state == Connection::State::kOpen ? c.cache->Find(section, entry) : nullptr);
  }
  std::string rest, s(section), e(entry);
  // A failed call looks like a missing entry to `use`, so callers fall back to their defaults.
  if (lib.Call(
          c, Msg::Get, [&](Writer &w) { w.str(s).str(e); }, &rest) != QEL_SUCCESS)
    return use(nullptr);
  std::optional<std::string> out;
  Decode(rest, [&](Reader &r) {
    bool found = r.u8() != 0;
    std::string v = r.str();
    if (found) out = std::move(v);
  });
  return use(out ? &*out : nullptr);
}

// A double-quoted value loses its quotes for GetString and GetInt.
std::string_view Unquote(std::string_view v) {
  // The size check keeps a lone quote from serving as both ends. One pair goes at most: ""a""
  // becomes "a".
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// A string read: the entry's value (without its quotes when `unquote`), else the default,
// handed out as the library's own copy.
const char *Read(INI_HANDLE handle, const char *section, const char *entry,
                 const char *default_value, bool unquote) {
  auto c = Library::Get().Find(handle);
  if (!c) return nullptr;
  // From the cache this runs with the connection's mu held and Keep then takes strings_mu, so
  // nothing may take mu while holding strings_mu.
  return Lookup(*c, section, entry, [&](const std::string *v) -> const char * {
    if (v) return Library::Keep(*c, unquote ? Unquote(*v) : std::string_view(*v));
    // The default is copied too, so it has the same lifetime as a value, and it keeps any quotes
    // it has.
    return default_value ? Library::Keep(*c, default_value) : nullptr;
  });
}

int Put(INI_HANDLE handle, const char *section, const char *entry, const std::string &value) {
  auto c = Library::Get().Find(handle);
  if (!c) return QEL_BAD_HANDLE;
  if (!section || !entry || !Document::ValidPut(section, entry, value)) return QEL_BAD_PARAM;
  std::string s(section), e(entry);
  // The cache is not touched here. The reply raises the document's known version, and later cached
  // reads wait until the service's update has brought the change in.
  return Library::Get().Call(
      *c, Msg::Put, [&](Writer &w) { w.str(s).str(e).str(value); }, nullptr);
}

int Names(INI_HANDLE handle, IniNameCallback_t callback, const char *section) {
  auto c = Library::Get().Find(handle);
  if (!c) return QEL_BAD_HANDLE;
  if (!callback) return QEL_BAD_PARAM;
  // The names one after the other, each as its length and its NUL-terminated text.
  std::string names;
  auto add = [&](std::string_view n) {
    const size_t size = n.size();
    // With an 8-byte size_t, the name "ab" takes 8 + 2 + 1 = 11 bytes.
    names.append(reinterpret_cast<const char *>(&size), sizeof size).append(n).push_back('\0');
  };
  if (Cached(*c)) {
    std::unique_lock lk(c->mu);
    Library::Get().WaitFresh(*c, lk);
    // Lost and closed connections give the same codes here as Call gives on the other path.
    if (c->state == Connection::State::kLost) return QEL_CONNECT_FAILED;
    if (c->state != Connection::State::kOpen) return QEL_BAD_HANDLE;
    if (section)
      c->cache->EachEntryName(section, add);
    else
      c->cache->EachSectionName(add);
  } else {
    std::string rest, s(section ? section : "");
    int code = Library::Get().Call(
        *c, section ? Msg::EntryNames : Msg::SectionNames,
        [&](Writer &w) {
          if (section) w.str(s);
        },
        &rest);
    if (code != QEL_SUCCESS) return code;
    if (!Decode(rest, [&](Reader &r) {
          for (uint32_t n = r.u32(); n > 0; --n) add(r.str());
        }))
      return QEL_CONNECT_FAILED;
  }
  // Delivered on the caller's thread with none of our locks held.
  for (size_t at = 0; at < names.size();) {
    size_t size;
    // Copied out because a length can start at any offset, aligned or not.
    std::memcpy(&size, names.data() + at, sizeof size);
    // The list is a local copy, so the callback may change the document or even destroy the handle
    // without disturbing the loop.
    callback(handle, names.data() + at + sizeof size);
    at += sizeof size + size + 1;
  }
  return QEL_SUCCESS;
}

}  // namespace

OSTREL_API INI_HANDLE CreateIniConfigInstance(const char *file_path, const char *socket_path,
                                              int flags, IniPutStringCallback_t put_string_notifier,
                                              IniSetVariableCallback_t set_variable_notifier,
                                              IniTransactionCallback_t transaction_notifier,
                                              IniErrorCallback_t error_notifier,
                                              IniConfigResult_t *result) {
  int code = QEL_SUCCESS;
  INI_HANDLE h =
      Library::Get().Create(file_path, socket_path, flags, put_string_notifier,
                            set_variable_notifier, transaction_notifier, error_notifier, &code);
  if (result) *result = Code(code);
  return h;
}

OSTREL_API IniConfigResult_t FlushIniConfig(INI_HANDLE handle) {
  auto c = Library::Get().Find(handle);
  if (!c) return QEL_BAD_HANDLE;
  return Code(Library::Get().Call(*c, Msg::Flush, nullptr, nullptr));
}

OSTREL_API IniConfigResult_t DestroyIniConfigInstance(INI_HANDLE handle) {
  // Waits for a running callback of this handle to end, unless called on the notifier thread
  // itself, and frees the strings of all threads.
  return Code(Library::Get().Destroy(handle));
}

OSTREL_API IniConfigResult_t IniConfigPutString(INI_HANDLE handle, const char *section,
                                                const char *entry, const char *value) {
  // Must come before Put, whose std::string parameter cannot be built from null.
  if (!value) return QEL_BAD_PARAM;
  return Code(Put(handle, section, entry, value));
}

OSTREL_API IniConfigResult_t IniConfigPutInt(INI_HANDLE handle, const char *section,
                                             const char *entry, int value) {
  return Code(Put(handle, section, entry, std::to_string(value)));
}

OSTREL_API int IniConfigPutBool(INI_HANDLE handle, const char *section, const char *entry,
                                int value) {
  // Any nonzero value is stored as 1, so putting 5 reads back as 1.
  return Put(handle, section, entry, value ? "1" : "0");
}

OSTREL_API const char *IniConfigGetString(INI_HANDLE handle, const char *section, const char *entry,
                                          const char *default_value) {
  return Read(handle, section, entry, default_value, true);
}

OSTREL_API const char *IniConfigGetStringRaw(INI_HANDLE handle, const char *section,
                                             const char *entry, const char *default_value) {
  return Read(handle, section, entry, default_value, false);
}

OSTREL_API int IniConfigGetInt(INI_HANDLE handle, const char *section, const char *entry,
                               int default_value) {
  auto c = Library::Get().Find(handle);
  if (!c) return default_value;
  // Copies the value, since the pointer is good only inside the lambda; the parsing then needs no
  // lock.
  auto v = Lookup(*c, section, entry, [](const std::string *found) {
    return found ? std::optional<std::string>(*found) : std::nullopt;
  });
  if (!v) return default_value;
  // Decimal, optionally signed and padded with blanks; anything else is not a number.
  std::string text(Unquote(*v));
  const char *p = text.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  if (!*p) return default_value;
  char *end = nullptr;
  // strtol sets errno only on failure, so an old value would pass for an overflow.
  errno = 0;
  long n = std::strtol(p, &end, 10);
  while (*end == ' ' || *end == '\t') ++end;
  // Where long has 64 bits, 3000000000 parses without error and only the INT_MAX test turns it
  // down. 0x1F stops at the x and gives the default.
  if (errno || *end || end == p || n < INT_MIN || n > INT_MAX) return default_value;
  return static_cast<int>(n);
}

OSTREL_API IniConfigResult_t IniConfigFreeStrings(INI_HANDLE handle) {
  auto c = Library::Get().Find(handle);
  if (!c) return QEL_BAD_HANDLE;
  std::lock_guard lk(c->strings_mu);
  // Frees only the calling thread's strings; having none is a success too.
  c->strings.erase(std::this_thread::get_id());
  return QEL_SUCCESS;
}

OSTREL_API int IniConfigSectionExists(INI_HANDLE handle, const char *section) {
  auto c = Library::Get().Find(handle);
  if (!c || !section) return 0;
  if (Cached(*c)) {
    std::unique_lock lk(c->mu);
    Library::Get().WaitFresh(*c, lk);
    return c->state == Connection::State::kOpen && c->cache->SectionExists(section);
  }
  std::string rest, s(section);
  if (Library::Get().Call(
          *c, Msg::SectionExists, [&](Writer &w) { w.str(s); }, &rest) != QEL_SUCCESS)
    return 0;
  int found = 0;
  Decode(rest, [&](Reader &r) { found = r.u8() != 0; });
  return found;
}

OSTREL_API int IniConfigEntryExists(INI_HANDLE handle, const char *section, const char *entry) {
  auto c = Library::Get().Find(handle);
  if (!c) return 0;
  return Lookup(*c, section, entry, [](const std::string *v) { return v != nullptr; });
}

OSTREL_API IniConfigResult_t IniConfigGetSectionNames(INI_HANDLE handle,
                                                      IniNameCallback_t callback) {
  return Code(Names(handle, callback, nullptr));
}

OSTREL_API IniConfigResult_t IniConfigGetEntryNames(INI_HANDLE handle, IniNameCallback_t callback,
                                                    const char *section) {
  // Names takes a null section as a request for the section names, so null is refused here.
  if (!section) return QEL_BAD_PARAM;
  return Code(Names(handle, callback, section));
}
