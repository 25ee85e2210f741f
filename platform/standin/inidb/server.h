// inidb's service loop: one thread, one epoll set, every client's socket non-blocking.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pruvo/document.h"
#include "wennet/socket.h"

namespace vorn::inidb {

struct Client;

// One file's in-memory document, shared by every connection that has it open.
struct Doc {
  uint64_t id = 0;
  std::string real;   // key: the real path
  std::string shown;  // the path as the first client named it, for messages
  pruvo::Document doc;
  uint64_t version = 1;
  std::vector<Client*> clients;
};

struct Client {
  int fd = -1;
  uint64_t id = 0;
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
  bool Listen();
  void Accept();
  void OnReadable(Client* c);
  void OnWritable(Client* c);
  void Handle(Client* c, const std::string& body);
  void Send(Client* c, std::string frame);
  void Drop(Client* c, const char* why);  // closes later, after the current event
  void Reap();
  void Count(Client* c);
  void Detach(Client* c);
  std::string Label(const Client* c) const;

  void DoOpen(Client* c, pruvo::Reader& r);
  void DoFlush(Client* c, pruvo::Reader& r);
  void DoPut(Client* c, pruvo::Reader& r);
  void DoSetVariable(Client* c, pruvo::Reader& r);

  std::string socket_path_;
  std::string root_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int signal_fd_ = -1;
  int spare_fd_ = -1;  // given up to turn a client away when descriptors run out
  uint64_t instance_ = 0;
  uint64_t next_client_ = 1;
  uint64_t next_doc_ = 1;
  std::map<uint64_t, Client*> clients_;
  std::map<std::string, std::shared_ptr<Doc>> docs_;
  std::vector<Client*> doomed_;
  size_t held_ = 0;  // memory of all clients' unfinished requests
};

}  // namespace vorn::inidb
