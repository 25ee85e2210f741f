#include "ostrel/library.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace vorn::ostrel {

using pruvo::Msg;

namespace {

// The process's library. Never destroyed: its threads run until the process ends, and a
// notification may arrive while static destructors run.
std::atomic<Library *> current{nullptr};
std::mutex current_mu;

}  // namespace

Library &Library::Get() {
  if (Library *lib = current.load(std::memory_order_acquire)) return *lib;
  std::lock_guard lk(current_mu);
  if (!current.load()) {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild); });
    current.store(new Library(), std::memory_order_release);
  }
  return *current.load();
}

// A forked child has none of the library's threads. It starts afresh on its next call: the
// parent's handles are unknown there and their sockets closed, so that the child neither
// answers for them nor keeps the parent's connections alive.
void Library::BeforeFork() {
  current_mu.lock();
  if (Library *lib = current.load()) {
    lib->table_mu_.lock();
    lib->idle_mu_.lock();
  }
}

void Library::AfterForkParent() {
  if (Library *lib = current.load()) {
    lib->idle_mu_.unlock();
    lib->table_mu_.unlock();
  }
  current_mu.unlock();
}

void Library::AfterForkChild() {
  if (Library *lib = current.load()) {
    for (auto &entry : lib->table_) entry.second->fd.reset();
    lib->idle_.clear();
    lib->idle_timer_.reset();
    lib->epoll_fd_.reset();
    current.store(nullptr);  // the old one stays behind, its locks as the fork left them
  }
  current_mu.unlock();
}

Library::Library() {
  epoll_fd_.reset(::epoll_create1(EPOLL_CLOEXEC));
  idle_timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // connections' io ids start at 1
  ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, idle_timer_.get(), &ev);
  std::thread reader([this] {
    pthread_setname_np(pthread_self(), "ostrel-io");
    ReaderLoop();
  });
  reader.detach();
  std::thread notifier([this] {
    pthread_setname_np(pthread_self(), "ostrel-notify");
    NotifierLoop();
  });
  notifier_id_ = notifier.get_id();
  notifier.detach();
}

std::shared_ptr<Connection> Library::Find(INI_HANDLE h) {
  std::shared_lock lk(table_mu_);
  auto it = table_.find(h);
  return it == table_.end() ? nullptr : it->second;
}

INI_HANDLE Library::Create(const char *file_path, const char *socket_path, int flags,
                           IniPutStringCallback_t put, IniSetVariableCallback_t set_variable,
                           IniTransactionCallback_t transaction, IniErrorCallback_t error,
                           int *code) {
  if (!file_path || !socket_path ||
      (flags & ~(INI_FLAG_DISABLE_CACHE | INI_FLAG_OWNER | INI_FLAG_CREATE))) {
    *code = QEL_BAD_PARAM;
    return -1;
  }
  std::string path = socket_path;
  if (UniqueFd kept = TakeIdle(path)) {
    INI_HANDLE h =
        Open(std::move(kept), path, file_path, flags, put, set_variable, transaction, error, code);
    if (*code != QEL_CONNECT_FAILED) return h;
    // The service has closed the kept socket (it restarted, say), and the others with it.
    DropIdle(path);
  }
  Result<UniqueFd> fd = wennet::ConnectUnix(path);
  if (!fd) {
    *code = QEL_CONNECT_FAILED;
    return -1;
  }
  return Open(std::move(*fd), std::move(path), file_path, flags, put, set_variable, transaction,
              error, code);
}

INI_HANDLE Library::Open(UniqueFd fd, std::string socket_path, const char *file_path, int flags,
                         IniPutStringCallback_t put, IniSetVariableCallback_t set_variable,
                         IniTransactionCallback_t transaction, IniErrorCallback_t error,
                         int *code) {
  auto c = std::make_shared<Connection>();
  c->fd = std::move(fd);
  c->socket_path = std::move(socket_path);
  c->flags = flags;
  c->on_put = put;
  c->on_set_variable = set_variable;
  c->on_transaction = transaction;
  c->on_error = error;
  {
    // Handles count up and skip those still open, so open connections never share one.
    std::lock_guard lk(table_mu_);
    while (table_.count(next_handle_) || next_handle_ <= 0)
      next_handle_ = next_handle_ <= 0 ? 1 : next_handle_ + 1;
    c->handle = next_handle_;
    next_handle_ = next_handle_ == INT32_MAX ? 1 : next_handle_ + 1;
    table_.emplace(c->handle, c);
  }
  std::string path = file_path;
  uint64_t which[3];
  c->offered = Held(c->socket_path, path, which);
  int result = CallDirect(c, Msg::Open, [&](pruvo::Writer &w) {
    w.str(path).i32(flags);
    if (c->offered) w.u64(which[0]).u64(which[1]).u64(which[2]);
  });
  if (result == QEL_SUCCESS) {
    HeldDoc sent;
    {
      std::lock_guard lk(c->mu);
      if (c->sent_bytes) {
        sent.instance = c->doc_key.first;
        sent.doc = c->doc_key.second;
        sent.version = c->version;
        sent.copy = c->cache;
        sent.bytes = c->sent_bytes + c->socket_path.size() + path.size();
        c->cache_shared = true;
      }
    }
    if (sent.copy) {
      sent.socket = c->socket_path;
      sent.file = std::move(path);
      Hold(std::move(sent));
    }
    // From now on the reader thread reads this socket (updates and notifications).
    {
      std::lock_guard lk(io_mu_);
      c->io_id = next_io_++;
      io_.emplace(c->io_id, c);
    }
    {
      std::lock_guard lk(c->read_mu);
      c->direct = false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = c->io_id;
    if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, c->fd.get(), &ev) != 0)
      result = QEL_CONNECT_FAILED;
  }
  if (result != QEL_SUCCESS) {
    {
      std::lock_guard lk(table_mu_);
      table_.erase(c->handle);
    }
    Detach(*c);
    bool refused;  // by the service, which has then taken nothing on this socket
    {
      std::lock_guard lk(c->mu);
      refused = c->state == Connection::State::kOpening && result != QEL_CONNECT_FAILED;
      c->state = Connection::State::kClosed;
    }
    if (refused) {
      std::lock_guard rl(c->read_mu);
      refused = !c->in.Partial();
    }
    if (refused) KeepIdle(std::move(c->socket_path), std::move(c->fd));
    ForgetVersion(*c);
    *code = result;
    return -1;
  }
  *code = QEL_SUCCESS;
  return c->handle;
}

int Library::Destroy(INI_HANDLE h) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lk(table_mu_);
    auto it = table_.find(h);
    if (it == table_.end()) return QEL_BAD_HANDLE;
    c = std::move(it->second);
    table_.erase(it);
  }
  bool open;
  {
    std::lock_guard lk(c->mu);
    open = c->state == Connection::State::kOpen;
  }
  // The reader thread lets go of the socket (a read it has begun ends first); this thread
  // reads the close's reply itself.
  Detach(*c);
  {
    std::lock_guard lk(c->read_mu);
    c->direct = true;
  }
  // What the service sent before now is read first: an update of another connection's put
  // says that the document holds changes that may go with this connection.
  bool wait = false;
  if (open) {
    std::lock_guard rl(c->read_mu);
    while (ReadOnce(c, MSG_DONTWAIT) == ReadResult::kRead) {
    }
    std::lock_guard lk(c->mu);
    wait = c->state == Connection::State::kOpen && c->changed;
  }
  // Wait for the service to let go of the connection, so that unflushed changes are gone
  // before we return. Without any, telling it is enough: it lets go in its own time, and
  // nobody can tell when. A lost connection has nothing left to close.
  int code = wait ? CallDirect(c, Msg::Close, nullptr) : QEL_SUCCESS;
  if (code == QEL_CONNECT_FAILED) code = QEL_SUCCESS;
  // A socket is clean when the service has answered everything asked on it and nothing of
  // a message is left half read; only then can the next open start afresh on it.
  bool keep;
  {
    std::lock_guard rl(c->read_mu);
    keep = !c->in.Partial();
  }
  {
    std::unique_lock lk(c->mu);
    keep = keep && c->state == Connection::State::kOpen && c->pending.empty();
    c->state = Connection::State::kClosed;
    EndPending(*c, QEL_BAD_HANDLE);
    if (!keep) ::shutdown(c->fd.get(), SHUT_RDWR);
    // No callback of this handle runs after we return, unless we are that callback.
    if (std::this_thread::get_id() != notifier_id_)
      c->cv.wait(lk, [&] { return c->delivering == 0; });
  }
  // From now on nobody sends on the socket but us (every call finds the handle closed). A
  // service that has not taken our earlier requests yet does not hold us up: the socket is
  // closed instead.
  if (keep && !wait) {
    const std::string leave = pruvo::Writer(Msg::Leave, 0).finish();
    keep = ::send(c->fd.get(), leave.data(), leave.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
           static_cast<ssize_t>(leave.size());
  }
  if (keep) KeepIdle(std::move(c->socket_path), std::move(c->fd));
  ForgetVersion(*c);
  {
    std::lock_guard lk(c->strings_mu);
    c->strings_closed = true;
    c->strings.clear();
  }
  return code;
}

UniqueFd Library::TakeIdle(const std::string &path) {
  std::lock_guard lk(idle_mu_);
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if (it->path != path) continue;
    UniqueFd fd = std::move(it->fd);
    idle_.erase(std::next(it).base());
    return fd;
  }
  return UniqueFd();
}

void Library::KeepIdle(std::string path, UniqueFd fd) {
  std::lock_guard lk(idle_mu_);
  if (idle_.size() >= kMaxIdleSockets) idle_.erase(idle_.begin());  // the oldest goes
  idle_.push_back(IdleSocket{std::move(path), std::move(fd), std::chrono::steady_clock::now()});
  if (!idle_timer_set_) ArmIdleTimer();
}

void Library::ExpireIdle() {
  std::lock_guard lk(idle_mu_);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(idle_, [&](const IdleSocket &s) { return now - s.since >= kIdleTime; });
  idle_timer_set_ = false;
  if (!idle_.empty()) ArmIdleTimer();
}

void Library::ArmIdleTimer() {
  // The sockets are kept in the order they came, and taking one keeps that order.
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
      idle_.front().since + kIdleTime - std::chrono::steady_clock::now());
  if (left.count() < 1000000) left = std::chrono::milliseconds(1);
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(left.count() / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(left.count() % 1000000000);
  idle_timer_set_ = ::timerfd_settime(idle_timer_.get(), 0, &when, nullptr) == 0;
}

std::shared_ptr<pruvo::Document> Library::Held(const std::string &socket, const std::string &file,
                                               uint64_t (&which)[3]) {
  std::lock_guard lk(held_mu_);
  for (const HeldDoc &h : held_) {
    if (h.socket != socket || h.file != file) continue;
    which[0] = h.instance;
    which[1] = h.doc;
    which[2] = h.version;
    return h.copy;
  }
  return nullptr;
}

void Library::Hold(HeldDoc doc) {
  if (doc.bytes > kMaxHeldBytes) return;
  std::lock_guard lk(held_mu_);
  auto same = [&](const HeldDoc &h) {
    if (h.socket != doc.socket || h.file != doc.file) return false;
    held_bytes_ -= h.bytes;
    return true;
  };
  std::erase_if(held_, same);
  held_bytes_ += doc.bytes;
  held_.push_back(std::move(doc));
  while (held_.size() > kMaxHeldDocs || held_bytes_ > kMaxHeldBytes) {
    held_bytes_ -= held_.front().bytes;
    held_.erase(held_.begin());
  }
}

void Library::DropIdle(const std::string &path) {
  std::lock_guard lk(idle_mu_);
  std::erase_if(idle_, [&](const IdleSocket &s) { return s.path == path; });
}

int Library::Call(Connection &c, Msg op, const std::function<void(pruvo::Writer &)> &fill,
                  std::string *rest) {
  return Exchange(c, nullptr, op, fill, rest);
}

int Library::CallDirect(const std::shared_ptr<Connection> &c, Msg op,
                        const std::function<void(pruvo::Writer &)> &fill) {
  return Exchange(*c, &c, op, fill, nullptr);
}

int Library::Exchange(Connection &c, const std::shared_ptr<Connection> *direct, Msg op,
                      const std::function<void(pruvo::Writer &)> &fill, std::string *rest) {
  using State = Connection::State;
  Pending p;
  p.op = op;
  uint32_t id;
  {
    std::lock_guard lk(c.mu);
    if (c.state == State::kLost) return QEL_CONNECT_FAILED;
    if (c.state == State::kClosed || (c.state == State::kOpening) != (op == Msg::Open))
      return QEL_BAD_HANDLE;
    id = c.next_id++;
    if (id == 0) id = c.next_id++;
    if (op == Msg::Put || op == Msg::SetVariable || op == Msg::Flush) c.changed = true;
    c.pending.emplace(id, &p);
  }
  pruvo::Writer w(op, id);
  if (fill) fill(w);
  bool sent = false;
  const bool too_big = w.body_size() > pruvo::kMaxRequestBody;
  if (!too_big) {
    std::lock_guard lk(c.send_mu);
    sent = wennet::SendFrame(c.fd.get(), std::move(w)).has_value();
  }
  if (sent && direct) {
    // Blocking reads until our reply is in; a lost connection marks it done too.
    std::lock_guard rl(c.read_mu);
    for (;;) {
      {
        std::lock_guard lk(c.mu);
        if (p.done) break;
      }
      if (ReadOnce(*direct, 0) == ReadResult::kLost) break;
    }
  }
  std::unique_lock lk(c.mu);
  if (!sent && !p.done) {
    c.pending.erase(id);
    if (c.state == State::kClosed) return QEL_BAD_HANDLE;
    return too_big ? QEL_BAD_PARAM : QEL_CONNECT_FAILED;
  }
  c.cv.wait(lk, [&] { return p.done; });
  if (rest) *rest = std::move(p.rest);
  return p.code;
}

void Library::WaitFresh(Connection &c, std::unique_lock<std::mutex> &lk) {
  c.cv.wait(lk, [&] {
    return c.state != Connection::State::kOpen || !c.doc_version ||
           c.version >= c.doc_version->max.load();
  });
}

const char *Library::Keep(Connection &c, std::string_view s) {
  auto copy = std::make_unique_for_overwrite<char[]>(s.size() + 1);
  std::memcpy(copy.get(), s.data(), s.size());
  copy[s.size()] = '\0';
  std::lock_guard lk(c.strings_mu);
  // A read that raced the destroy answers as for a closed handle: its string would be gone
  // the moment the read returned.
  if (c.strings_closed) return nullptr;
  return c.strings[std::this_thread::get_id()].emplace_back(std::move(copy)).get();
}

void Library::Detach(Connection &c) {
  ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
  std::lock_guard lk(io_mu_);
  io_.erase(c.io_id);
}

std::shared_ptr<DocVersion> Library::VersionFor(std::pair<uint64_t, uint64_t> key) {
  std::lock_guard lk(versions_mu_);
  auto &weak = versions_[key];
  auto v = weak.lock();
  if (!v) {
    v = std::make_shared<DocVersion>();
    weak = v;
  }
  return v;
}

void Library::ForgetVersion(Connection &c) {
  std::pair<uint64_t, uint64_t> key;
  {
    std::lock_guard lk(c.mu);
    if (!c.doc_version) return;
    c.doc_version.reset();
    key = c.doc_key;
  }
  std::lock_guard lk(versions_mu_);
  auto it = versions_.find(key);
  if (it != versions_.end() && it->second.expired()) versions_.erase(it);
}

void Library::ReaderLoop() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll_fd_.get(), events, 64, -1);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == 0) {
        uint64_t rang;
        while (::read(idle_timer_.get(), &rang, sizeof rang) > 0) {
        }
        ExpireIdle();
        continue;
      }
      std::shared_ptr<Connection> c;
      {
        std::lock_guard lk(io_mu_);
        auto it = io_.find(events[i].data.u64);
        if (it != io_.end()) c = it->second;
      }
      if (c) ReadFrom(c);
    }
  }
}

void Library::ReadFrom(const std::shared_ptr<Connection> &c) {
  // Anyone else holding read_mu is a caller that reads this socket itself (the open, or a
  // close that has taken the socket out of our epoll set): leave it to them.
  std::unique_lock lk(c->read_mu, std::try_to_lock);
  if (!lk.owns_lock() || c->direct) return;
  while (ReadOnce(c, MSG_DONTWAIT) == ReadResult::kRead) {
  }
}

Library::ReadResult Library::ReadOnce(const std::shared_ptr<Connection> &c, int recv_flags) {
  char buf[64 * 1024];
  ssize_t r;
  do {
    r = ::recv(c->fd.get(), buf, sizeof buf, recv_flags);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::kAgain;
  if (r <= 0) {
    Lose(c, r == 0 ? "the service closed the connection" : std::strerror(errno));
    return ReadResult::kLost;
  }
  c->in.Feed(buf, static_cast<size_t>(r));
  std::string body;
  for (;;) {
    auto next = c->in.Pop(&body);
    if (next == wennet::FrameAssembler::Next::kNeedMore) return ReadResult::kRead;
    if (next == wennet::FrameAssembler::Next::kTooLarge) {
      Lose(c, "oversized message from the service");
      return ReadResult::kLost;
    }
    try {
      HandleFrame(c, body);
    } catch (const pruvo::DecodeError &e) {
      Lose(c, std::string("malformed message from the service: ") + e.what());
      return ReadResult::kLost;
    }
  }
}

// Before its open's reply, a connection on a kept socket may still read what the service
// sent to the connection that had the socket before: none of it is this connection's.
static bool Opening(Connection &c) {
  std::lock_guard lk(c.mu);
  return c.state == Connection::State::kOpening;
}

void Library::HandleFrame(const std::shared_ptr<Connection> &c, const std::string &body) {
  using State = Connection::State;
  pruvo::Reader r(body);
  if (r.type() != Msg::Reply && Opening(*c)) return;
  switch (r.type()) {
    case Msg::Reply: {
      int code = r.i32();
      uint64_t version = r.u64();
      std::lock_guard lk(c->mu);
      auto it = c->pending.find(r.id());
      if (it == c->pending.end()) return;  // the caller gave up (the handle was destroyed)
      Pending *p = it->second;
      if (p->op == Msg::Open && code == QEL_SUCCESS) {
        uint64_t instance = r.u64();
        uint64_t doc = r.u64();
        c->changed = r.u8() != 0;
        // The copy named in the request, if the service says it is still the document;
        // else the document follows.
        if (c->offered && r.u8() != 0) {
          c->cache = std::move(c->offered);
          c->cache_shared = true;
        } else {
          c->sent_bytes = r.rest().size();
          c->cache = std::make_shared<pruvo::Document>(pruvo::Document::DecodeSnapshot(r));
        }
        c->offered.reset();
        r.end();
        c->version = version;
        c->doc_key = {instance, doc};
        c->doc_version = VersionFor(c->doc_key);
        c->state = State::kOpen;
      }
      if (c->doc_version) {
        uint64_t seen = c->doc_version->max.load();
        while (seen < version && !c->doc_version->max.compare_exchange_weak(seen, version)) {
        }
      }
      c->pending.erase(it);
      p->code = code;
      p->rest = std::string(r.rest());
      p->done = true;
      c->cv.notify_all();
      return;
    }
    case Msg::Update: {
      uint64_t version = r.u64();
      bool from_self = r.u8() != 0;
      std::string s = r.str(), e = r.str(), v = r.str();
      r.end();
      {
        std::lock_guard lk(c->mu);
        if (c->state != State::kOpen) return;
        // A shared copy is copied first: the others keep the document as they had it.
        if (c->cache_shared) {
          c->cache = std::make_shared<pruvo::Document>(*c->cache);
          c->cache_shared = false;
        }
        c->cache->Put(s, e, v);
        c->version = version;
        c->changed = true;
        c->cv.notify_all();
      }
      if (!from_self) Queue(Note{c, Note::kPut, 0, std::move(s), std::move(e), std::move(v)});
      return;
    }
    case Msg::SetVariableNote: {
      std::string name = r.str(), value = r.str();
      r.end();
      Queue(Note{c, Note::kSetVariable, 0, std::move(name), std::move(value), {}});
      return;
    }
    case Msg::TransactionNote: {
      int start = r.i32();
      r.end();
      Queue(Note{c, Note::kTransaction, start, {}, {}, {}});
      return;
    }
    case Msg::ErrorNote: {
      int code = r.i32();
      std::string text = r.str();
      r.end();
      Queue(Note{c, Note::kError, code, std::move(text), {}, {}});
      return;
    }
    default:
      throw pruvo::DecodeError("unknown message type");
  }
}

void Library::EndPending(Connection &c, int code) {
  for (auto &[id, p] : c.pending) {
    p->code = code;
    p->done = true;
  }
  c.pending.clear();
  c.cv.notify_all();
}

void Library::Lose(const std::shared_ptr<Connection> &c, const std::string &why) {
  Detach(*c);
  bool was_open;
  {
    std::lock_guard lk(c->mu);
    was_open = c->state == Connection::State::kOpen;
    if (was_open || c->state == Connection::State::kOpening) c->state = Connection::State::kLost;
    EndPending(*c, QEL_CONNECT_FAILED);
  }
  if (was_open)
    Queue(
        Note{c, Note::kError, QEL_CONNECT_FAILED, "lost the connection to inidb: " + why, {}, {}});
}

void Library::Queue(Note n) {
  std::lock_guard lk(queue_mu_);
  queue_.push_back(std::move(n));
  queue_cv_.notify_one();
}

void Library::NotifierLoop() {
  for (;;) {
    Note n;
    {
      std::unique_lock lk(queue_mu_);
      queue_cv_.wait(lk, [&] { return !queue_.empty(); });
      n = std::move(queue_.front());
      queue_.pop_front();
    }
    Deliver(n);
  }
}

void Library::Deliver(Note &n) {
  Connection &c = *n.conn;
  {
    std::lock_guard lk(c.mu);
    if (c.state != Connection::State::kOpen && c.state != Connection::State::kLost) return;
    ++c.delivering;
  }
  // No lock of ours is held here: the callback may call the library, this handle included.
  switch (n.kind) {
    case Note::kPut:
      if (c.on_put) c.on_put(c.handle, n.a.c_str(), n.b.c_str(), n.c.c_str());
      break;
    case Note::kSetVariable:
      if (c.on_set_variable) c.on_set_variable(c.handle, n.a.c_str(), n.b.c_str());
      break;
    case Note::kTransaction:
      if (c.on_transaction) c.on_transaction(c.handle, n.i);
      break;
    case Note::kError:
      if (c.on_error) c.on_error(c.handle, n.i, n.a.c_str());
      break;
  }
  std::lock_guard lk(c.mu);
  if (--c.delivering == 0) c.cv.notify_all();
}

}  // namespace vorn::ostrel
