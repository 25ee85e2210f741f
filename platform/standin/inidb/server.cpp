#include "inidb/server.h"

#include <ini_config.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <random>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "inidb/log.h"
#include "inidb/store.h"

namespace vorn::inidb {
namespace {

using pruvo::Msg;
using pruvo::Reader;
using pruvo::Writer;

constexpr uint64_t kListenKey = 0;
constexpr uint64_t kSignalKey = UINT64_MAX;
// A client that lets this much of our output pile up unread is not listening any more.
constexpr size_t kMaxBacklog = 64u << 20;
// All clients' unfinished requests together: each may be up to kMaxRequestBody, but many
// clients holding one half-sent each must not add up without bound. Whoever would go past
// this loses its connection.
constexpr size_t kMaxHeldTotal = 16u << 20;

// Documents kept with no client: few, and small enough together that a client opening
// file after file cannot make the service grow.
constexpr size_t kKeptDocs = 8;
constexpr size_t kKeptBytes = 8u << 20;
// A file's state taken less than this after its last change (its ctime) is not trusted on
// its own: a further change within the same tick of the file system's clock leaves the
// timestamps as they were. Two seconds cover the coarsest timestamps we may serve from.
constexpr time_t kSettleSeconds = 2;

size_t Weight(const Doc &d) {
  return (d.disk ? static_cast<size_t>(d.disk->size) : 0) + (d.unsettled ? d.unsettled->size() : 0);
}

Writer ReplyTo(uint32_t id, int code, uint64_t version) {
  Writer w(Msg::Reply, id);
  w.i32(code).u64(version);
  return w;
}

}  // namespace

FileId FileId::Of(const struct stat &st) {
  return FileId{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool FileId::operator==(const FileId &o) const {
  auto same = [](const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return dev == o.dev && ino == o.ino && size == o.size && same(mtime, o.mtime) &&
         same(ctime, o.ctime);
}

Server::Server(std::string socket_path, std::string root)
    : socket_path_(std::move(socket_path)), root_(std::move(root)) {
  std::random_device rd;
  instance_ = (uint64_t(rd()) << 32) ^ rd() ^ uint64_t(::getpid());
}

void Server::Credentials(Client *c) {
  // The peer's credentials as of its connect: asked for only when a message or a check
  // needs them, not for every connection.
  if (c->credentials_known) return;
  c->credentials_known = true;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(c->fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    c->pid = cred.pid;
    c->uid = cred.uid;
  } else {
    c->uid = static_cast<uid_t>(-1);
  }
}

std::string Server::Label(Client *c) {
  Credentials(c);
  return "connection " + std::to_string(c->id) + " (pid " + std::to_string(c->pid) + ")";
}

Result<> Server::Listen() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path_.empty() || socket_path_.size() >= sizeof(addr.sun_path))
    return failure("socket path \"" + socket_path_ + "\" is empty or too long");
  std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size());

  // A socket left behind by a service that died may go; one that answers may not, and
  // anything that is not a socket is never removed.
  struct stat st;
  if (::lstat(socket_path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return failure(socket_path_ + " exists and is not a socket");
    if (wennet::ConnectUnix(socket_path_))  // (closed again at once)
      return failure("another service already answers on " + socket_path_);
    ::unlink(socket_path_.c_str());
  }
  listen_fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listen_fd_ ||
      ::bind(listen_fd_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_.get(), SOMAXCONN) != 0) {
    int e = errno;
    return failure("cannot listen on " + socket_path_ + ": " + std::strerror(e), e);
  }
  return {};
}

int Server::Run() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &mask, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  signal_fd_.reset(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));

  // Every client holds a descriptor: take all that the hard limit allows.
  rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  spare_fd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (Result<> listening = Listen(); !listening) {
    Log("%s", listening.error().message().c_str());
    return 1;
  }
  epoll_fd_.reset(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenKey;
  ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, listen_fd_.get(), &ev);
  ev.data.u64 = kSignalKey;
  ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, signal_fd_.get(), &ev);
  Log("serving %s on %s", root_.c_str(), socket_path_.c_str());

  epoll_event events[128];
  for (;;) {
    int n = ::epoll_wait(epoll_fd_.get(), events, 128, -1);
    if (n < 0 && errno != EINTR) {
      Log("epoll_wait: %s", std::strerror(errno));
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t key = events[i].data.u64;
      if (key == kSignalKey) {
        signalfd_siginfo si;
        ssize_t r = ::read(signal_fd_.get(), &si, sizeof si);
        (void)r;
        Log("stopping; unflushed changes are dropped");
        ::unlink(socket_path_.c_str());
        return 0;
      }
      if (key == kListenKey) {
        Accept();
        continue;
      }
      auto it = clients_.find(key);
      if (it == clients_.end() || it->second->dead) continue;
      Client *c = it->second.get();
      if (events[i].events & EPOLLOUT) OnWritable(c);
      if (!c->dead && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) OnReadable(c);
    }
    Reap();
  }
}

void Server::Accept() {
  for (;;) {
    UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && spare_fd_) {
        // Out of descriptors: turn the newcomer away rather than spin on it. (accept fails
        // so even when nobody is waiting.)
        spare_fd_.reset();
        UniqueFd turned_away(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        const bool refused = static_cast<bool>(turned_away);
        turned_away.reset();  // before the spare takes its descriptor back
        if (refused) Log("out of file descriptors; refusing a connection");
        spare_fd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!refused) return;  // nobody was waiting after all
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) Log("accept: %s", std::strerror(errno));
      return;
    }
    auto c = std::make_unique<Client>();
    c->fd = std::move(fd);
    c->id = next_client_++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = c->id;
    ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, c->fd.get(), &ev);
    const uint64_t id = c->id;
    clients_.emplace(id, std::move(c));
  }
}

void Server::OnReadable(Client *c) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t r = ::recv(c->fd.get(), buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (r <= 0) {
      if (r < 0)
        Drop(c, std::strerror(errno));
      else if (c->in.Partial())
        Drop(c, "disconnected in the middle of a request");
      else
        Drop(c, nullptr);
      return;
    }
    c->in.Feed(buf, static_cast<size_t>(r));
    std::string body;
    for (;;) {
      auto next = c->in.Pop(&body);
      if (next == wennet::FrameAssembler::Next::kNeedMore) {
        Count(c);
        if (held_ > kMaxHeldTotal) {
          Drop(c, "the service holds too many unfinished requests");
          return;
        }
        break;
      }
      if (next == wennet::FrameAssembler::Next::kTooLarge) {
        std::string why = "announced a request of " + std::to_string(c->in.Announced()) +
                          " bytes, more than the limit of " +
                          std::to_string(pruvo::kMaxRequestBody);
        Drop(c, why.c_str());
        return;
      }
      try {
        Handle(c, body);
      } catch (const pruvo::DecodeError &e) {
        std::string why = std::string("malformed request (") + e.what() + ")";
        Drop(c, why.c_str());
      }
      if (c->dead) return;
    }
  }
}

void Server::OnWritable(Client *c) {
  while (c->out_off < c->out.size()) {
    ssize_t r = ::send(c->fd.get(), c->out.data() + c->out_off, c->out.size() - c->out_off,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (r <= 0) {
      Drop(c, nullptr);  // gone; reading its end of stream says so
      return;
    }
    c->out_off += static_cast<size_t>(r);
  }
  if (c->out_off == c->out.size()) {
    c->out.clear();
    c->out_off = 0;
  }
  bool want = !c->out.empty();
  if (want != c->want_write) {
    c->want_write = want;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (want ? EPOLLOUT : 0u);
    ev.data.u64 = c->id;
    ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, c->fd.get(), &ev);
  }
}

void Server::Send(Client *c, std::string frame) {
  if (c->dead) return;
  if (c->out.size() - c->out_off + frame.size() > kMaxBacklog) {
    Drop(c, "does not read its messages");
    return;
  }
  c->out.append(frame);
  if (!c->want_write) OnWritable(c);
}

void Server::Drop(Client *c, const char *why) {
  if (c->dead) return;
  if (why) Log("%s: %s; closing it", Label(c).c_str(), why);
  c->dead = true;
  doomed_.push_back(c);
}

void Server::Detach(Client *c) {
  if (!c->doc) return;
  std::shared_ptr<Doc> d = std::move(c->doc);
  std::erase(d->clients, c);
  if (d->clients.empty()) Keep(d);
}

void Server::Keep(const std::shared_ptr<Doc> &d) {
  if (d->dirty || !d->disk || Weight(*d) > kKeptBytes) {
    docs_.erase(d->real);  // unflushed changes go with the last one
    return;
  }
  kept_.push_front(d.get());
  d->kept_at = kept_.begin();
  d->kept = true;
  kept_bytes_ += Weight(*d);
  while (kept_.size() > kKeptDocs || kept_bytes_ > kKeptBytes) Forget(kept_.back()->real);
}

void Server::Unkeep(Doc *d) {
  if (!d->kept) return;
  kept_bytes_ -= Weight(*d);
  kept_.erase(d->kept_at);
  d->kept = false;
}

void Server::Forget(const std::string &real) {
  auto it = docs_.find(real);
  if (it == docs_.end() || !it->second->clients.empty()) return;
  Unkeep(it->second.get());
  docs_.erase(it);
}

void Server::Record(Doc *d, const struct stat &st, std::string text) {
  d->disk = FileId::Of(st);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (st.st_ctim.tv_sec + kSettleSeconds < now.tv_sec)
    d->unsettled.reset();
  else
    d->unsettled = std::move(text);
}

Result<std::shared_ptr<Doc>> Server::Load(const std::string &real, const std::string &shown,
                                          const OpenFile &file) {
  std::optional<std::string> read;
  if (auto it = docs_.find(real); it != docs_.end()) {
    std::shared_ptr<Doc> d = it->second;  // kept: the caller takes one with clients itself
    Unkeep(d.get());
    bool same = d->disk && *d->disk == FileId::Of(file.st);
    if (same && d->unsettled) {
      Result<std::string> now = ReadAll(file);
      if (!now) {
        docs_.erase(it);
        return now.error();
      }
      same = *now == *d->unsettled;
      if (same)
        Record(d.get(), file.st, std::move(*now));
      else
        read = std::move(*now);
    }
    if (same) return d;
    docs_.erase(it);
  }
  if (!read) {
    Result<std::string> now = ReadAll(file);
    if (!now) return now.error();
    read = std::move(*now);
  }
  std::string &text = *read;
  auto d = std::make_shared<Doc>();
  d->id = next_doc_++;
  d->real = real;
  d->shown = shown;
  d->doc = pruvo::Document::Parse(text);
  Record(d.get(), file.st, std::move(text));
  docs_.emplace(real, d);
  return d;
}

void Server::Count(Client *c) {
  size_t now = c->dead ? 0 : c->in.Held();
  held_ = held_ - c->held + now;
  c->held = now;
}

void Server::Reap() {
  for (Client *c : doomed_) {
    Count(c);
    Detach(c);
    clients_.erase(c->id);  // its socket closes, and leaves the epoll set (never duplicated)
  }
  doomed_.clear();
}

void Server::Handle(Client *c, const std::string &body) {
  Reader r(body);
  uint64_t version = c->doc ? c->doc->version : 0;
  switch (r.type()) {
    case Msg::Open:
      return DoOpen(c, r);
    case Msg::Flush:
      return DoFlush(c, r);
    case Msg::Put:
      return DoPut(c, r);
    case Msg::SetVariable:
      return DoSetVariable(c, r);
    case Msg::Close: {
      r.end();
      Detach(c);
      return Send(c, ReplyTo(r.id(), QEL_SUCCESS, 0).finish());
    }
    case Msg::Leave:
      r.end();
      return Detach(c);
    case Msg::Get:
    case Msg::EntryExists: {
      std::string s = r.str(), e = r.str();
      r.end();
      if (!c->doc) return Send(c, ReplyTo(r.id(), QEL_BAD_HANDLE, 0).finish());
      const std::string *v = c->doc->doc.Find(s, e);
      Writer w = ReplyTo(r.id(), QEL_SUCCESS, version);
      w.u8(v ? 1 : 0);
      if (r.type() == Msg::Get) w.str(v ? *v : std::string());
      return Send(c, w.finish());
    }
    case Msg::SectionExists: {
      std::string s = r.str();
      r.end();
      if (!c->doc) return Send(c, ReplyTo(r.id(), QEL_BAD_HANDLE, 0).finish());
      return Send(c,
                  ReplyTo(r.id(), QEL_SUCCESS, version).u8(c->doc->doc.SectionExists(s)).finish());
    }
    case Msg::SectionNames:
    case Msg::EntryNames: {
      std::string s = r.type() == Msg::EntryNames ? r.str() : std::string();
      r.end();
      if (!c->doc) return Send(c, ReplyTo(r.id(), QEL_BAD_HANDLE, 0).finish());
      auto names =
          r.type() == Msg::EntryNames ? c->doc->doc.EntryNames(s) : c->doc->doc.SectionNames();
      Writer w = ReplyTo(r.id(), QEL_SUCCESS, version);
      w.u32(static_cast<uint32_t>(names.size()));
      for (const auto &n : names) w.str(n);
      return Send(c, w.finish());
    }
    default:
      throw pruvo::DecodeError("unknown request type " +
                               std::to_string(static_cast<int>(r.type())));
  }
}

void Server::DoOpen(Client *c, Reader &r) {
  std::string path = r.str();
  int flags = r.i32();
  // The client may name the copy of the document it holds: our instance, the document's
  // number and its version when we sent it.
  std::optional<std::array<uint64_t, 3>> held;
  if (!r.rest().empty()) held = {r.u64(), r.u64(), r.u64()};
  r.end();
  if (c->doc || (flags & ~(INI_FLAG_DISABLE_CACHE | INI_FLAG_OWNER | INI_FLAG_CREATE)))
    return Send(c, ReplyTo(r.id(), QEL_BAD_PARAM, 0).finish());
  OpenFile file;
  Result<std::string> real = ResolveUnderRoot(root_, path, flags & INI_FLAG_CREATE, &file);
  if (!real) {
    int code = real.error().code().value();
    if (code == QEL_BAD_PARAM)
      Log("%s: refused to open \"%s\": %s", Label(c).c_str(), path.c_str(),
          real.error().message().c_str());
    return Send(c, ReplyTo(r.id(), code, 0).finish());
  }
  // A document open elsewhere is shared as it stands; one kept, only while the file on disk
  // is still the one it was read from or written to.
  std::shared_ptr<Doc> d;
  if (auto it = docs_.find(*real); it != docs_.end() && !it->second->clients.empty()) {
    d = it->second;
  } else {
    Result<> opened = file.fd >= 0 ? Result<>() : OpenRegular(root_, *real, &file);
    if (!opened) Forget(*real);
    Result<std::shared_ptr<Doc>> loaded = opened ? Load(*real, path, file) : opened.error();
    if (!loaded) {
      Log("%s: cannot read \"%s\": %s", Label(c).c_str(), path.c_str(),
          loaded.error().message().c_str());
      return Send(c, ReplyTo(r.id(), QEL_FILE_NOT_FOUND, 0).finish());
    }
    d = std::move(*loaded);
  }
  c->doc = d;
  d->clients.push_back(c);
  Writer w = ReplyTo(r.id(), QEL_SUCCESS, d->version);
  w.u64(instance_).u64(d->id).u8(d->dirty ? 1 : 0);
  if (held) {
    const bool same = *held == std::array<uint64_t, 3>{instance_, d->id, d->version};
    w.u8(same ? 1 : 0);
    if (same) return Send(c, w.finish());
  }
  d->doc.EncodeSnapshot(w);
  Send(c, w.finish());
}

void Server::DoPut(Client *c, Reader &r) {
  std::string s = r.str(), e = r.str(), v = r.str();
  r.end();
  if (!c->doc) return Send(c, ReplyTo(r.id(), QEL_BAD_HANDLE, 0).finish());
  if (!pruvo::Document::ValidPut(s, e, v))
    return Send(c, ReplyTo(r.id(), QEL_BAD_PARAM, c->doc->version).finish());
  std::shared_ptr<Doc> d = c->doc;
  d->doc.Put(s, e, v);
  ++d->version;
  d->dirty = true;
  // Every connection of the file keeps its copy current; the others also get the
  // put-string notification. The writer's copy changes before its reply arrives.
  for (Client *other : d->clients) {
    Writer w(Msg::Update, 0);
    w.u64(d->version).u8(other == c ? 1 : 0).str(s).str(e).str(v);
    Send(other, w.finish());
  }
  Send(c, ReplyTo(r.id(), QEL_SUCCESS, d->version).finish());
}

void Server::DoFlush(Client *c, Reader &r) {
  r.end();
  if (!c->doc) return Send(c, ReplyTo(r.id(), QEL_BAD_HANDLE, 0).finish());
  std::shared_ptr<Doc> d = c->doc;
  auto tell = [&](const std::string &frame) {
    for (Client *each : d->clients) Send(each, frame);
  };
  tell(Writer(Msg::TransactionNote, 0).i32(1).finish());
  std::string data = d->doc.Serialize();
  Result<std::optional<struct stat>> written = ReplaceFile(root_, d->real, data);
  bool ok = written.has_value();
  if (ok) d->dirty = false;
  // The document now stands for the file just written, if that is what is there.
  if (ok && *written) {
    Record(d.get(), **written, std::move(data));
  } else {
    d->disk.reset();
    d->unsettled.reset();
  }
  if (!ok) {
    std::string why = written.error().message();
    Log("%s: flush of \"%s\" failed: %s", Label(c).c_str(), d->shown.c_str(), why.c_str());
    tell(Writer(Msg::ErrorNote, 0)
             .i32(QEL_FLUSH_ERROR)
             .str("flush of " + d->shown + " failed: " + why)
             .finish());
  }
  tell(Writer(Msg::TransactionNote, 0).i32(0).finish());
  Send(c, ReplyTo(r.id(), ok ? QEL_SUCCESS : QEL_FLUSH_ERROR, d->version).finish());
}

void Server::DoSetVariable(Client *c, Reader &r) {
  std::string name = r.str(), value = r.str();
  r.end();
  // Only an administrator: root or the account the service runs as.
  Credentials(c);
  if (c->uid != 0 && c->uid != ::geteuid()) {
    Log("%s: set-variable refused to uid %u", Label(c).c_str(), static_cast<unsigned>(c->uid));
    return Send(c, ReplyTo(r.id(), QEL_BAD_PARAM, 0).finish());
  }
  std::string frame = Writer(Msg::SetVariableNote, 0).str(name).str(value).finish();
  for (auto &[id, each] : clients_)
    if (each->doc) Send(each.get(), frame);
  Send(c, ReplyTo(r.id(), QEL_SUCCESS, 0).finish());
}

}  // namespace vorn::inidb
