// The client library's inner working: the connections, one thread that reads every
// connection's socket, and one thread that delivers notifications.
//
// Each connection (handle) has a socket of its own to inidb and a cached copy of the
// document that the service keeps current with update messages. Calls send a request and
// wait for its reply; the reader thread matches replies to callers by request id. The open
// and the close read their reply on the calling thread instead: the socket is not yet, or no
// longer, watched by the reader thread, which saves two thread hand-offs per connection. A
// connection that has seen no change to its document closes without a round trip.
//
// A closed connection leaves its socket behind, clean, for the next open to the same service
// (up to kMaxIdleSockets of them): the service has let its document go, and the next open
// starts afresh on it, without connecting again.
//
// The library also holds on to the last copies of the documents it was sent (up to
// kMaxHeldDocs), and an open names the copy it holds of its file: when the service's document
// is still that one, unchanged, the reply says so instead of carrying the document again, and
// the connections share the copy until one of them changes it.
#pragma once

#include <ini_config.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pruvo/document.h"
#include "pruvo/wire.h"
#include "unique_fd.h"
#include "wennet/socket.h"

namespace vorn::ostrel {

// Highest document version that any connection of this process has seen in a reply, per
// document of the service: a cached read waits until its own copy has caught up with it,
// so a put through one handle is visible at once through every other handle of the process.
struct DocVersion {
  std::atomic<uint64_t> max{0};
};

struct Pending {
  pruvo::Msg op;
  bool done = false;
  int code = QEL_CONNECT_FAILED;
  std::string rest;  // reply body after the code and the version
};

struct Connection {
  enum class State { kOpening, kOpen, kLost, kClosed };

  INI_HANDLE handle = -1;
  uint64_t io_id = 0;
  UniqueFd fd;
  std::string socket_path;  // where fd leads, to keep it for the next open there
  int flags = 0;
  IniPutStringCallback_t on_put = nullptr;
  IniSetVariableCallback_t on_set_variable = nullptr;
  IniTransactionCallback_t on_transaction = nullptr;
  IniErrorCallback_t on_error = nullptr;

  std::mutex mu;  // guards everything below up to send_mu
  std::condition_variable cv;
  State state = State::kOpening;
  uint32_t next_id = 1;
  std::unordered_map<uint32_t, Pending *> pending;
  // The document as this connection sees it, while it is open. Shared with other connections
  // and the library's held copies (read only, then) until an update changes it.
  std::shared_ptr<pruvo::Document> cache;
  bool cache_shared = false;  // it is also held by the library, or was taken from there
  // The open's: the copy named in the request, and the size of the one the reply carried.
  std::shared_ptr<pruvo::Document> offered;
  size_t sent_bytes = 0;
  uint64_t version = 0;
  std::shared_ptr<DocVersion> doc_version;
  std::pair<uint64_t, uint64_t> doc_key{0, 0};
  int delivering = 0;  // notifications of this connection being delivered right now
  // The service's document may hold unflushed changes: it did at the open, or a put, a
  // variable or a flush has gone through this connection, or an update has come. Only then
  // does the close wait for the service to let go of the document.
  bool changed = false;

  std::mutex send_mu;  // one frame at a time on the socket

  // Strings handed out by reads, one allocation each, kept per calling thread until that
  // thread frees them or the handle is destroyed; a destroyed handle hands out none.
  std::mutex strings_mu;
  bool strings_closed = false;
  std::unordered_map<std::thread::id, std::vector<std::unique_ptr<char[]>>> strings;

  // Whoever reads the socket holds read_mu: the reader thread, or the caller of the open or
  // the close while `direct` is set (the socket is then not in the reader's epoll set).
  std::mutex read_mu;
  bool direct = true;
  wennet::FrameAssembler in{pruvo::kMaxReplyBody};
};

// A copy of a document as the service sent it for an open of `file` through `socket`: the
// service's instance, its document number and version say which content it is.
struct HeldDoc {
  std::string socket, file;
  uint64_t instance = 0, doc = 0, version = 0;
  std::shared_ptr<pruvo::Document> copy;
  size_t bytes = 0;  // its size on the wire, and its key's
};

// A socket to the service that no connection uses, kept for the next open to `path`.
struct IdleSocket {
  std::string path;
  UniqueFd fd;
  std::chrono::steady_clock::time_point since;
};

struct Note {
  enum Kind { kPut, kSetVariable, kTransaction, kError };
  std::shared_ptr<Connection> conn;
  Kind kind;
  int i = 0;
  std::string a, b, c;
};

class Library {
 public:
  static Library &Get();

  std::shared_ptr<Connection> Find(INI_HANDLE h);

  INI_HANDLE Create(const char *file_path, const char *socket_path, int flags,
                    IniPutStringCallback_t put, IniSetVariableCallback_t set_variable,
                    IniTransactionCallback_t transaction, IniErrorCallback_t error, int *code);
  int Destroy(INI_HANDLE h);

  // Sends one request and waits for its reply. Returns the reply's code, or the code of
  // the connection's state when the request cannot be made.
  int Call(Connection &c, pruvo::Msg op, const std::function<void(pruvo::Writer &)> &fill,
           std::string *rest);

  // Waits (under c.mu) until the connection's cache holds every change this process has seen.
  void WaitFresh(Connection &c, std::unique_lock<std::mutex> &lk);

  static const char *Keep(Connection &c, std::string_view s);

  // Sockets kept for later opens; beyond these, a closed connection's socket is closed, and
  // so is one that no open has taken for kIdleTime.
  static constexpr size_t kMaxIdleSockets = 16;
  static constexpr std::chrono::seconds kIdleTime{5};
  // Documents held for later opens, and their size on the wire together; one larger than
  // that is not held.
  static constexpr size_t kMaxHeldDocs = 8;
  static constexpr size_t kMaxHeldBytes = 4u << 20;

 private:
  Library();
  static void BeforeFork();
  static void AfterForkParent();
  static void AfterForkChild();
  // The open proper, on a connected socket; `*code` as for Create.
  INI_HANDLE Open(UniqueFd fd, std::string socket_path, const char *file_path, int flags,
                  IniPutStringCallback_t put, IniSetVariableCallback_t set_variable,
                  IniTransactionCallback_t transaction, IniErrorCallback_t error, int *code);
  // A kept socket to `path`, the newest; none (an empty UniqueFd) when there is none.
  UniqueFd TakeIdle(const std::string &path);
  // Keeps a clean socket for a later open, or closes it when enough are kept.
  void KeepIdle(std::string path, UniqueFd fd);
  // Closes every socket kept for `path`: the service behind it has gone.
  void DropIdle(const std::string &path);
  // Closes the sockets kept for kIdleTime, and sets the timer for the next one to go.
  void ExpireIdle();
  // With idle_mu_ held: the timer rings when the oldest kept socket has been kept kIdleTime.
  void ArmIdleTimer();
  // The copy held for an open of `file` through `socket` (null if none), and which it is:
  // the service's instance, the document number and its version.
  std::shared_ptr<pruvo::Document> Held(const std::string &socket, const std::string &file,
                                        uint64_t (&which)[3]);
  // Holds the copy that an open was sent, in place of the one held for the same open.
  void Hold(HeldDoc held);
  void ReaderLoop();
  void NotifierLoop();
  // Sends one request and reads the socket on this thread until its reply has come; the
  // caller has made sure that the reader thread does not read this connection meanwhile.
  int CallDirect(const std::shared_ptr<Connection> &c, pruvo::Msg op,
                 const std::function<void(pruvo::Writer &)> &fill);
  int Exchange(Connection &c, const std::shared_ptr<Connection> *direct, pruvo::Msg op,
               const std::function<void(pruvo::Writer &)> &fill, std::string *rest);
  void ReadFrom(const std::shared_ptr<Connection> &c);
  enum class ReadResult { kRead, kAgain, kLost };
  // One recv and every frame it completes; the caller holds c->read_mu.
  ReadResult ReadOnce(const std::shared_ptr<Connection> &c, int recv_flags);
  void HandleFrame(const std::shared_ptr<Connection> &c, const std::string &body);
  // With c.mu held: every call still waiting on c ends with `code`.
  static void EndPending(Connection &c, int code);
  void Lose(const std::shared_ptr<Connection> &c, const std::string &why);
  void Detach(Connection &c);
  void Queue(Note n);
  void Deliver(Note &n);
  std::shared_ptr<DocVersion> VersionFor(std::pair<uint64_t, uint64_t> key);
  void ForgetVersion(Connection &c);

  UniqueFd epoll_fd_;
  std::thread::id notifier_id_;

  std::shared_mutex table_mu_;  // every call looks a handle up; only open and close change it
  std::unordered_map<INI_HANDLE, std::shared_ptr<Connection>> table_;
  INI_HANDLE next_handle_ = 1;

  std::mutex io_mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> io_;
  uint64_t next_io_ = 1;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<Note> queue_;

  std::mutex idle_mu_;
  std::vector<IdleSocket> idle_;  // the last one kept last
  UniqueFd idle_timer_;           // in the reader's epoll set, as io id 0
  bool idle_timer_set_ = false;

  std::mutex held_mu_;
  std::vector<HeldDoc> held_;  // the last one held last
  size_t held_bytes_ = 0;

  std::mutex versions_mu_;
  std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<DocVersion>> versions_;
};

}  // namespace vorn::ostrel
