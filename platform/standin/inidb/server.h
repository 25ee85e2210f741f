// inidb's service loop: one thread, one epoll set, every client's socket non-blocking.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inidb/store.h"
#include "pruvo/document.h"
#include "unique_fd.h"
#include "wennet/socket.h"

namespace vorn::inidb {

struct Client;

// What tells one state of a file on disk from another: any change of its content gives it
// a new ctime (or, replaced by rename, a new inode).
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileId Of(const struct stat &st);
  bool operator==(const FileId &o) const;
};

// One file's in-memory document, shared by every connection that has it open. A document
// with no unflushed change that stands for a known state of its file stays in memory once
// its last connection goes (Server::kept_), for the next connection to take if the file is
// still in that state.
struct Doc {
  uint64_t id = 0;
  std::string real;   // key: the real path
  std::string shown;  // the path as the first client named it, for messages
  pruvo::Document doc;
  uint64_t version = 1;
  std::vector<Client *> clients;
  bool dirty = false;          // holds puts not yet flushed
  std::optional<FileId> disk;  // the state of the file that `doc` stands for, if known
  // When that state was taken so soon after the file's last change that a further change
  // could still leave it the same (timestamps are coarse), the file's bytes then: the next
  // taker compares them with the file rather than trust the state alone.
  std::optional<std::string> unsettled;
  bool kept = false;  // in Server::kept_ (then it has no client), at kept_at
  std::list<Doc *>::iterator kept_at;
};

struct Client {
  UniqueFd fd;  // closed when the client goes, which also takes it out of the epoll set
  uint64_t id = 0;
  bool credentials_known = false;  // pid and uid below (Server::Credentials)
  pid_t pid = 0;
  uid_t uid = 0;
  bool dead = false;
  wennet::FrameAssembler in{pruvo::kMaxRequestBody};
  size_t held = 0;  // in.Held() as last counted into Server::held_
  std::string out;
  size_t out_off = 0;
  bool want_write = false;
  std::shared_ptr<Doc> doc;
};

class Server {
 public:
  Server(std::string socket_path, std::string root);
  // Serves until SIGINT or SIGTERM; returns the exit status.
  int Run();

 private:
  Result<> Listen();  // fails with the line for the log
  void Accept();
  void OnReadable(Client *c);
  void OnWritable(Client *c);
  void Handle(Client *c, const std::string &body);
  void Send(Client *c, std::string frame);
  void Drop(Client *c, const char *why);  // closes later, after the current event
  void Reap();
  void Count(Client *c);
  void Detach(Client *c);
  Result<std::shared_ptr<Doc>> Load(const std::string &real, const std::string &shown,
                                    const OpenFile &file);
  void Forget(const std::string &real);
  void Record(Doc *d, const struct stat &st, std::string text);
  void Keep(const std::shared_ptr<Doc> &d);
  void Unkeep(Doc *d);
  void Credentials(Client *c);
  std::string Label(Client *c);

  void DoOpen(Client *c, pruvo::Reader &r);
  void DoFlush(Client *c, pruvo::Reader &r);
  void DoPut(Client *c, pruvo::Reader &r);
  void DoSetVariable(Client *c, pruvo::Reader &r);

  std::string socket_path_;
  std::string root_;
  UniqueFd listen_fd_;
  UniqueFd epoll_fd_;
  UniqueFd signal_fd_;
  UniqueFd spare_fd_;  // given up to turn a client away when descriptors run out
  uint64_t instance_ = 0;
  uint64_t next_client_ = 1;
  uint64_t next_doc_ = 1;
  std::map<uint64_t, std::unique_ptr<Client>> clients_;  // by id, the key in the epoll set
  std::map<std::string, std::shared_ptr<Doc>> docs_;     // open or kept, by real path
  std::list<Doc *> kept_;         // documents with no client, most recently left first
  size_t kept_bytes_ = 0;         // their files' sizes (and unsettled bytes) together
  std::vector<Client *> doomed_;  // dropped, in clients_ until Reap
  size_t held_ = 0;               // memory of all clients' unfinished requests
};

}  // namespace vorn::inidb
