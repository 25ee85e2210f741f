#include "http2/session.h"

#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <optional>
#include <vector>
#include <cstring>
#include <unordered_map>

#include "http/exchange.h"
#include "http/request.h"
#include "http/response.h"
#include "result.h"

namespace vorn {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderBytesLimit = 64 * 1024;  // per request, names and values
// Header bytes held by a connection's streams that are waiting or being answered: HPACK lets a
// few bytes on the wire stand for many, so the streams' total is capped, not only each one's.
constexpr std::size_t kConnectionHeaderBytes = 256 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::uint32_t kMaxStreams = 250;
// Streams of one connection whose handler runs or whose answer is being sent; the others wait
// for their turn, holding no file and no answer. A stream that cannot send (a client that
// gives no window) keeps its file open, so this bounds a connection's descriptors.
constexpr std::size_t kMaxActive = 16;
// Answer bytes in memory that a connection may hold for clients that do not read them; past
// this, waiting streams are not started until some of it has gone.
constexpr std::size_t kMaxPendingBytes = 1024 * 1024;

struct Stream {
  std::int32_t id;
  Exchange x;
  std::string target;  // ":path"
  std::size_t headerBytes = 0;
  std::size_t pendingBytes = 0;  // answer bytes in memory, counted in the connection's total
  bool started = false;          // the request is complete: its turn is taken or awaited
  bool active = false;           // counted among the connection's active streams
  // Set on the event loop when the stream closes; read by a handler's thread before it starts.
  std::atomic<bool> closed{false};
  // Where sending the body has got to.
  std::optional<BodyCursor> cursor;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<TlsStream> s, const Mux &mux, std::string remote)
      : stream_(std::move(s)),
        mux_(mux),
        remote_(std::move(remote)),
        signal_(stream_->next_layer().get_executor()) {
    signal_.expires_at(asio::steady_timer::time_point::max());
  }

  awaitable<void> run();

  // nghttp2 callbacks, reached through the free functions below.
  int onBeginHeaders(const nghttp2_frame *frame);
  int onHeader(const nghttp2_frame *frame, std::string_view name, std::string_view value);
  int onFrameRecv(const nghttp2_frame *frame);
  int onStreamClose(std::int32_t id);
  int onFrameSend(const nghttp2_frame *frame);
  ssize_t readBody(std::int32_t id, std::uint8_t *buf, std::size_t length, std::uint32_t *flags);
  // An exception escaped a callback: logged; nghttp2 then ends the connection.
  int callbackFailed(std::exception_ptr e);

 private:
  // Each task holds the session alive by `self` while it runs.
  awaitable<void> reader(std::shared_ptr<Session> self);
  awaitable<void> writer();
  awaitable<void> serveStream(std::shared_ptr<Session> self, std::shared_ptr<Stream> st);
  // Fails when nghttp2 takes no response for the stream.
  Result<> submitResponse(Stream &st);
  // Starts waiting streams while the connection's caps allow.
  void startWaiting();
  void start(std::shared_ptr<Stream> st);
  // A stream's task ended by an exception: logged, the stream reset and its place given up.
  void streamFailed(Stream &st, std::exception_ptr e);
  void kick() { signal_.cancel(); }
  Stream *find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  std::shared_ptr<TlsStream> stream_;
  const Mux &mux_;
  std::string remote_;
  asio::steady_timer signal_;
  struct SessionDel {
    void operator()(nghttp2_session *s) const { nghttp2_session_del(s); }
  };
  std::unique_ptr<nghttp2_session, SessionDel> owner_;
  nghttp2_session *session_ = nullptr;  // owner_'s
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Stream>> waiting_;  // in arrival order (a deque allocates up front)
  // Closed streams, kept until the frames written so far have reached the socket: their
  // completion lines are written then.
  std::vector<std::shared_ptr<Stream>> finished_;
  std::size_t active_ = 0;
  std::size_t headerBytes_ = 0;
  std::size_t pendingBytes_ = 0;
  bool closed_ = false;
  bool writerDone_ = false;
  std::string out_;
};

Session *self(void *user) { return static_cast<Session *>(user); }

// Nothing may unwind through nghttp2's C frames.
template <class Fn>
auto guarded(void *user, Fn fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    return self(user)->callbackFailed(std::current_exception());
  }
}

int cbBeginHeaders(nghttp2_session *, const nghttp2_frame *frame, void *user) {
  return guarded(user, [&] { return self(user)->onBeginHeaders(frame); });
}
int cbHeader(nghttp2_session *, const nghttp2_frame *frame, const std::uint8_t *name,
             std::size_t namelen, const std::uint8_t *value, std::size_t valuelen, std::uint8_t,
             void *user) {
  return guarded(user, [&] {
    return self(user)->onHeader(frame, {reinterpret_cast<const char *>(name), namelen},
                                {reinterpret_cast<const char *>(value), valuelen});
  });
}
int cbFrameRecv(nghttp2_session *, const nghttp2_frame *frame, void *user) {
  return guarded(user, [&] { return self(user)->onFrameRecv(frame); });
}
int cbDataChunk(nghttp2_session *, std::uint8_t, std::int32_t, const std::uint8_t *, std::size_t,
                void *) {
  return 0;  // request bodies are dropped; flow control is credited by nghttp2
}
int cbStreamClose(nghttp2_session *, std::int32_t id, std::uint32_t, void *user) {
  return guarded(user, [&] { return self(user)->onStreamClose(id); });
}
int cbFrameSend(nghttp2_session *, const nghttp2_frame *frame, void *user) {
  return guarded(user, [&] { return self(user)->onFrameSend(frame); });
}
ssize_t cbRead(nghttp2_session *, std::int32_t id, std::uint8_t *buf, std::size_t length,
               std::uint32_t *flags, nghttp2_data_source *, void *user) {
  return guarded(user, [&]() -> ssize_t { return self(user)->readBody(id, buf, length, flags); });
}

struct Callbacks {
  nghttp2_session_callbacks *cbs = nullptr;
  Callbacks() {
    if (nghttp2_session_callbacks_new(&cbs) != 0) throw std::bad_alloc();
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, cbBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, cbHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, cbFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, cbDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, cbStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, cbFrameSend);
  }
  ~Callbacks() { nghttp2_session_callbacks_del(cbs); }
};

const Callbacks &callbacks() {
  static Callbacks c;
  return c;
}

int Session::onBeginHeaders(const nghttp2_frame *frame) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<Stream>();
  st->id = frame->hd.stream_id;
  st->x.req.proto = "HTTP/2.0";
  st->x.req.remoteAddr = remote_;
  streams_.emplace(st->id, std::move(st));
  return 0;
}

int Session::onHeader(const nghttp2_frame *frame, std::string_view name, std::string_view value) {
  // The request's own header block only: trailers are read and dropped, as over HTTP/1.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream *st = find(frame->hd.stream_id);
  if (!st || st->started) return 0;
  std::size_t bytes = name.size() + value.size() + 32;
  if (st->headerBytes + bytes > kHeaderBytesLimit || headerBytes_ + bytes > kConnectionHeaderBytes)
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  st->headerBytes += bytes;
  headerBytes_ += bytes;
  Request &r = st->x.req;
  if (!name.empty() && name[0] == ':') {
    if (name == ":method")
      r.method.assign(value);
    else if (name == ":path")
      st->target.assign(value);
    else if (name == ":authority")
      r.host.assign(value);
    return 0;
  }
  r.header.Add(name, std::string(value));
  if (name == "host" && r.host.empty()) r.host.assign(value);
  return 0;
}

int Session::onFrameRecv(const nghttp2_frame *frame) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  auto it = streams_.find(frame->hd.stream_id);
  if (it == streams_.end() || it->second->started) return 0;
  it->second->started = true;
  // Started once nghttp2 has taken the whole read, so that a reset behind it in the same read
  // is seen first.
  waiting_.push_back(it->second);
  return 0;
}

void Session::startWaiting() {
  while (!waiting_.empty() && active_ < kMaxActive &&
         (pendingBytes_ < kMaxPendingBytes || active_ == 0)) {
    std::shared_ptr<Stream> st = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
    if (!st->closed) start(std::move(st));  // a stream reset while it waited is never run
  }
}

void Session::start(std::shared_ptr<Stream> st) {
  st->active = true;
  ++active_;
  auto task = serveStream(shared_from_this(), st);
  asio::co_spawn(stream_->next_layer().get_executor(), std::move(task),
                 [self = shared_from_this(), st = std::move(st)](std::exception_ptr e) {
                   if (e) self->streamFailed(*st, e);
                 });
}

void Session::streamFailed(Stream &st, std::exception_ptr e) {
  logPanic(remote_, e);
  if (st.active) {
    st.active = false;
    --active_;
  }
  if (!closed_ && !st.closed) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
    startWaiting();
  }
  kick();
}

int Session::callbackFailed(std::exception_ptr e) {
  logPanic(remote_, e);
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int Session::onStreamClose(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  Stream &st = *it->second;
  st.closed = true;
  headerBytes_ -= st.headerBytes;
  pendingBytes_ -= st.pendingBytes;
  st.pendingBytes = 0;
  if (st.active) {
    st.active = false;
    --active_;
  }
  // Kept (with its file) until the write under way has reached the socket, so that its
  // completion line follows it; at most as many as may be active, or a client that resets
  // streams while it reads nothing could make us hold them all. Beyond that the line is
  // written now.
  if (finished_.size() < kMaxActive) finished_.push_back(std::move(it->second));
  streams_.erase(it);
  return 0;
}

int Session::onFrameSend(const nghttp2_frame *frame) {
  // The answer's last frame is out of nghttp2: its memory bytes are no longer held for it.
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    if (Stream *st = find(frame->hd.stream_id)) {
      pendingBytes_ -= st->pendingBytes;
      st->pendingBytes = 0;
    }
  }
  return 0;
}

ssize_t Session::readBody(std::int32_t id, std::uint8_t *buf, std::size_t length,
                          std::uint32_t *flags) {
  Stream *st = find(id);
  if (!st || !st->cursor) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  BodyCursor &cursor = *st->cursor;
  Result<std::size_t> got = cursor.read(reinterpret_cast<char *>(buf), length);
  if (!got) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  if (cursor.done()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(*got);
}

awaitable<void> Session::serveStream(std::shared_ptr<Session>, std::shared_ptr<Stream> st) {
  // Reset by the client after its request was complete, in the same read: never run.
  if (closed_ || st->closed) co_return;
  Request &r = st->x.req;
  if (r.method.empty() || (st->target.empty() && r.method != "CONNECT")) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
    kick();
    co_return;
  }
  if (co_await process(mux_, st->x, st->target, &st->closed) == Processed::dropped) {
    if (!closed_ && !st->closed) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
      kick();
    }
    co_return;
  }
  if (closed_ || st->closed) co_return;
  if (!submitResponse(*st))
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
  kick();
}

bool connectionSpecific(std::string_view name) {
  return equalFold(name, "Connection") || equalFold(name, "Keep-Alive") ||
         equalFold(name, "Proxy-Connection") || equalFold(name, "Transfer-Encoding") ||
         equalFold(name, "Upgrade");
}

Result<> Session::submitResponse(Stream &st) {
  const auto &fields = st.x.resp.Header().fields();
  std::vector<std::string> names;
  names.reserve(fields.size());
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size() + 1);
  std::string status = std::to_string(st.x.resp.status());
  auto nv = [](const std::string &n, const std::string &v) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t *>(const_cast<char *>(n.data())),
                      reinterpret_cast<std::uint8_t *>(const_cast<char *>(v.data())), n.size(),
                      v.size(), NGHTTP2_NV_FLAG_NONE};
  };
  static const std::string statusName = ":status";
  nva.push_back(nv(statusName, status));
  for (const HeaderMap::Field &f : fields) {
    if (connectionSpecific(f.first)) continue;
    std::string lower = f.first;
    for (char &c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    names.push_back(std::move(lower));
    nva.push_back(nv(names.back(), f.second));
  }
  nghttp2_data_provider prd;
  prd.source.ptr = nullptr;
  prd.read_callback = cbRead;
  bool body = !st.x.resp.segments().empty();
  if (body) st.cursor.emplace(st.x.resp);
  st.pendingBytes = st.x.resp.bytes().size();
  pendingBytes_ += st.pendingBytes;
  // nghttp2 copies the header block, so the strings above may go when this returns.
  int rv = nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), body ? &prd : nullptr);
  if (rv != 0) return failure(std::string("nghttp2_submit_response: ") + nghttp2_strerror(rv));
  return {};
}

awaitable<void> Session::reader(std::shared_ptr<Session>) {
  // One buffer per thread: it is filled and handed to nghttp2 with no wait in between, so an
  // idle connection holds none.
  thread_local std::uint8_t buf[16384];
  while (!closed_) {
    // Read first: under load the next frames are usually there already, and a wait would
    // cost a trip through the event loop for nothing.
    ErrorCode ec;
    std::size_t n = stream_->readNow(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) {
      ec = co_await stream_->waitReadable();
      if (ec) break;
      continue;
    }
    if (ec) break;
    ssize_t used = nghttp2_session_mem_recv(session_, buf, n);
    startWaiting();
    kick();
    if (used < 0) break;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
  }
  closed_ = true;
  kick();
}

awaitable<void> Session::writer() {
  for (;;) {
    // What was written has reached the socket: the streams that ended in it are done, and
    // their places go to waiting streams.
    finished_.clear();
    startWaiting();
    out_.clear();
    while (!closed_ && out_.size() < kWriteBatch) {
      const std::uint8_t *data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        closed_ = true;
        break;
      }
      if (n == 0) break;
      out_.append(reinterpret_cast<const char *>(data), static_cast<std::size_t>(n));
    }
    if (!out_.empty()) {
      ErrorCode ec = co_await stream_->writeAll(asio::buffer(out_));
      if (ec) closed_ = true;
      continue;
    }
    if (closed_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)))
      break;
    std::string().swap(out_);  // nothing to send: an idle connection keeps no buffer
    co_await signal_.async_wait(tuple);
  }
  closed_ = true;
  boost::system::error_code ignored;
  stream_->next_layer().shutdown(TcpSocket::shutdown_both, ignored);
  stream_->next_layer().close(ignored);
}

awaitable<void> Session::run() {
  if (nghttp2_session_server_new(&session_, callbacks().cbs, this) != 0) co_return;
  owner_.reset(session_);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams}};
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) != 0) co_return;
  asio::co_spawn(stream_->next_layer().get_executor(), reader(shared_from_this()),
                 [self = shared_from_this()](std::exception_ptr e) {
                   if (!e) return;
                   logPanic(self->remote_, e);
                   self->closed_ = true;
                   self->kick();
                 });
  // The writer ends the connection: it closes the socket, which ends the reader's wait.
  co_await writer();
  // Stream tasks still running see closed_; what they hold goes with their last reference.
  waiting_.clear();
  streams_.clear();
  finished_.clear();
}

}  // namespace

awaitable<void> serveHttp2(std::shared_ptr<TlsStream> stream, const Mux &mux, std::string remote) {
  auto s = std::make_shared<Session>(std::move(stream), mux, std::move(remote));
  co_await s->run();
}

}  // namespace vorn
