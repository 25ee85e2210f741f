#include "http2/session.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <optional>
#include <unordered_map>
#include <vector>

#include "http/exchange.h"
#include "http/response.h"
#include "http2/admission.h"
#include "result.h"

namespace vorn {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::uint32_t kMaxStreams = 250;
// What a header field costs against the header budgets: its name, its value, and the 32
// bytes HPACK counts for each entry.
constexpr std::size_t kFieldOverhead = 32;
// Skipped stream IDs remembered, to tell a HEADERS frame on a stream the client never opened
// (a protocol error) from one on a stream that has closed (left alone): so many ranges at most,
// the oldest forgotten first.
constexpr std::size_t kSkippedRanges = 16;

struct Stream {
  explicit Stream(std::int32_t id) : ticket(id) {}
  std::int32_t id() const { return ticket.id(); }

  http2::Admission::Ticket ticket;
  Exchange x;
  std::string target;  // ":path"
  // Set on the event loop when the stream closes; read by a handler's thread before it starts.
  std::atomic<bool> closed{false};
  // Where sending the body has got to.
  std::optional<BodyCursor> cursor;
};

// The client's stream IDs that it skipped over (never opened): a HEADERS frame on one of them
// is a connection error. IDs below the highest used that were used once belong to streams
// that have closed, where a late frame is not the client's fault.
class StreamIds {
 public:
  // A HEADERS frame on client stream `id`: false when it names a stream the client skipped.
  bool headers(std::int32_t id) {
    if (id > last_) {
      if (id > last_ + 2) {
        if (skipped_.size() == kSkippedRanges) skipped_.erase(skipped_.begin());
        skipped_.push_back({last_ + 2, id - 2});
      }
      last_ = id;
      return true;
    }
    for (const auto &[from, to] : skipped_)
      if (id >= from && id <= to) return false;
    return true;
  }

 private:
  std::int32_t last_ = -1;
  std::vector<std::pair<std::int32_t, std::int32_t>> skipped_;
};

template <class S>
class Session : public std::enable_shared_from_this<Session<S>> {
 public:
  Session(std::shared_ptr<S> s, const Mux &mux, std::string remote)
      : stream_(std::move(s)),
        mux_(mux),
        remote_(std::move(remote)),
        signal_(executorOf(*stream_)) {
    signal_.expires_at(asio::steady_timer::time_point::max());
  }

  awaitable<void> run();

  // nghttp2 callbacks, reached through the free functions below.
  int onBeginFrame(const nghttp2_frame_hd *hd);
  int onBeginHeaders(const nghttp2_frame *frame);
  int onHeader(const nghttp2_frame *frame, std::string_view name, std::string_view value);
  int onFrameRecv(const nghttp2_frame *frame);
  int onStreamClose(std::int32_t id);
  int onFrameSend(const nghttp2_frame *frame);
  int onFrameNotSend(const nghttp2_frame *frame);
  ssize_t readBody(std::int32_t id, std::uint8_t *buf, std::size_t length, std::uint32_t *flags);
  // An exception escaped a callback: logged; nghttp2 then ends the connection.
  int callbackFailed(std::exception_ptr e);

 private:
  using std::enable_shared_from_this<Session<S>>::shared_from_this;

  // Each task holds the session alive by `self` while it runs.
  awaitable<void> reader(std::shared_ptr<Session> self);
  awaitable<void> writer();
  awaitable<void> serveStream(std::shared_ptr<Session> self, std::shared_ptr<Stream> st);
  // Fails when nghttp2 takes no response for the stream.
  Result<> submitResponse(Stream &st);
  // Starts the waiting streams that admission lets run.
  void startWaiting();
  // Lets the answers that wait for memory go on where admission lets them grow again; whether
  // any does.
  bool resumeDeferred();
  void start(std::shared_ptr<Stream> st);
  // A stream's task ended by an exception: logged, and the stream reset (which gives its place
  // back as it closes).
  void streamFailed(Stream &st, std::exception_ptr e);
  void resetStream(std::int32_t id, std::uint32_t code);
  // The client floods the connection: GOAWAY with ENHANCE_YOUR_CALM, and the end.
  void calm() { nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM); }
  void kick() { signal_.cancel(); }
  Stream *find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  std::shared_ptr<S> stream_;
  const Mux &mux_;
  std::string remote_;
  asio::steady_timer signal_;
  struct SessionDel {
    void operator()(nghttp2_session *s) const { nghttp2_session_del(s); }
  };
  std::unique_ptr<nghttp2_session, SessionDel> owner_;
  nghttp2_session *session_ = nullptr;  // owner_'s
  http2::Admission admission_;
  StreamIds ids_;
  // Streams from their first header until they close.
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  // Closed streams, kept until the frames written so far have reached the socket: their
  // completion lines are written then.
  std::vector<std::shared_ptr<Stream>> finished_;
  // Running streams whose answer waits to take on memory (see readBody).
  std::vector<std::int32_t> deferred_;
  bool closed_ = false;
  std::string out_;
};

template <class S>
Session<S> *self(void *user) {
  return static_cast<Session<S> *>(user);
}

// Nothing may unwind through nghttp2's C frames.
template <class S, class Fn>
auto guarded(void *user, Fn fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    return self<S>(user)->callbackFailed(std::current_exception());
  }
}

template <class S>
struct Callbacks {
  nghttp2_session_callbacks *cbs = nullptr;

  static int beginFrame(nghttp2_session *, const nghttp2_frame_hd *hd, void *user) {
    return guarded<S>(user, [&] { return self<S>(user)->onBeginFrame(hd); });
  }
  static int beginHeaders(nghttp2_session *, const nghttp2_frame *frame, void *user) {
    return guarded<S>(user, [&] { return self<S>(user)->onBeginHeaders(frame); });
  }
  static int header(nghttp2_session *, const nghttp2_frame *frame, const std::uint8_t *name,
                    std::size_t namelen, const std::uint8_t *value, std::size_t valuelen,
                    std::uint8_t, void *user) {
    return guarded<S>(user, [&] {
      return self<S>(user)->onHeader(frame, {reinterpret_cast<const char *>(name), namelen},
                                     {reinterpret_cast<const char *>(value), valuelen});
    });
  }
  static int frameRecv(nghttp2_session *, const nghttp2_frame *frame, void *user) {
    return guarded<S>(user, [&] { return self<S>(user)->onFrameRecv(frame); });
  }
  static int dataChunk(nghttp2_session *, std::uint8_t, std::int32_t, const std::uint8_t *,
                       std::size_t, void *) {
    return 0;  // request bodies are dropped; flow control is credited by nghttp2
  }
  static int streamClose(nghttp2_session *, std::int32_t id, std::uint32_t, void *user) {
    return guarded<S>(user, [&] { return self<S>(user)->onStreamClose(id); });
  }
  static int frameSend(nghttp2_session *, const nghttp2_frame *frame, void *user) {
    return guarded<S>(user, [&] { return self<S>(user)->onFrameSend(frame); });
  }
  static int frameNotSend(nghttp2_session *, const nghttp2_frame *frame, int, void *user) {
    return guarded<S>(user, [&] { return self<S>(user)->onFrameNotSend(frame); });
  }
  static ssize_t read(nghttp2_session *, std::int32_t id, std::uint8_t *buf, std::size_t length,
                      std::uint32_t *flags, nghttp2_data_source *, void *user) {
    return guarded<S>(user,
                      [&]() -> ssize_t { return self<S>(user)->readBody(id, buf, length, flags); });
  }

  Callbacks() {
    if (nghttp2_session_callbacks_new(&cbs) != 0) throw std::bad_alloc();
    nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, beginFrame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, beginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, frameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, dataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, streamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, frameSend);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, frameNotSend);
  }
  ~Callbacks() { nghttp2_session_callbacks_del(cbs); }

  static const Callbacks &get() {
    static Callbacks c;
    return c;
  }
};

template <class S>
int Session<S>::onBeginFrame(const nghttp2_frame_hd *hd) {
  // A HEADERS frame on a stream the client skipped over: such a stream is closed without
  // ever having been open, and the frame a connection error (RFC 9113, 5.1.1).
  if (hd->type == NGHTTP2_HEADERS && hd->stream_id % 2 == 1 && !ids_.headers(hd->stream_id))
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
  return 0;
}

template <class S>
int Session<S>::onBeginHeaders(const nghttp2_frame *frame) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<Stream>(frame->hd.stream_id);
  st->x.req.proto = "HTTP/2.0";
  st->x.req.remoteAddr = remote_;
  streams_.emplace(st->id(), std::move(st));
  return 0;
}

template <class S>
int Session<S>::onHeader(const nghttp2_frame *frame, std::string_view name,
                         std::string_view value) {
  // The request's own header block only: trailers are read and dropped, as over HTTP/1.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream *st = find(frame->hd.stream_id);
  if (!st) return 0;
  if (!admission_.chargeHeader(st->ticket, name.size() + value.size() + kFieldOverhead)) {
    if (!admission_.reset()) calm();
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  }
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

template <class S>
int Session<S>::onFrameRecv(const nghttp2_frame *frame) {
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    if (!admission_.reset()) calm();
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  Stream *st = find(frame->hd.stream_id);
  // Queued now, started once nghttp2 has taken the whole read, so that a reset behind it in
  // the same read is seen first.
  if (st && !admission_.enqueue(st->ticket)) calm();
  return 0;
}

template <class S>
void Session<S>::startWaiting() {
  while (http2::Admission::Ticket *t = admission_.next()) {
    auto it = streams_.find(t->id());
    start(it->second);
  }
}

template <class S>
bool Session<S>::resumeDeferred() {
  return std::erase_if(deferred_, [this](std::int32_t id) {
           Stream *st = find(id);
           if (!st) return true;  // closed meanwhile
           if (!admission_.mayGrow(st->ticket)) return false;
           nghttp2_session_resume_data(session_, id);
           return true;
         }) > 0;
}

template <class S>
void Session<S>::start(std::shared_ptr<Stream> st) {
  auto task = serveStream(shared_from_this(), st);
  asio::co_spawn(executorOf(*stream_), std::move(task),
                 [self = shared_from_this(), st = std::move(st)](std::exception_ptr e) {
                   if (e) self->streamFailed(*st, e);
                 });
}

template <class S>
void Session<S>::streamFailed(Stream &st, std::exception_ptr e) {
  logPanic(remote_, e);
  if (!closed_ && !st.closed) resetStream(st.id(), NGHTTP2_INTERNAL_ERROR);
}

template <class S>
void Session<S>::resetStream(std::int32_t id, std::uint32_t code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
  kick();
}

template <class S>
int Session<S>::callbackFailed(std::exception_ptr e) {
  logPanic(remote_, e);
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

template <class S>
int Session<S>::onStreamClose(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  Stream &st = *it->second;
  st.closed = true;
  admission_.close(st.ticket);
  // Kept (with its file) until the write under way has reached the socket, so that its
  // completion line follows it; at most as many as may be active, or a client that resets
  // streams while it reads nothing could make us hold them all. Beyond that the line is
  // written now.
  if (st.x.resp.status() != 0 && finished_.size() < http2::Admission::Limits{}.active)
    finished_.push_back(std::move(it->second));
  streams_.erase(it);
  return 0;
}

template <class S>
int Session<S>::onFrameSend(const nghttp2_frame *frame) {
  switch (frame->hd.type) {
    case NGHTTP2_RST_STREAM:
      // A stream that nghttp2 reset for the client's doing (a window overflowed, a stream
      // over the limit, a malformed request) counts against the connection as the client's
      // own resets do. (The server's own failures reset with INTERNAL_ERROR; a header budget
      // passed is counted where it happens.)
      if (frame->rst_stream.error_code != NGHTTP2_NO_ERROR &&
          frame->rst_stream.error_code != NGHTTP2_INTERNAL_ERROR && !admission_.reset())
        calm();
      break;
    case NGHTTP2_DATA:
    case NGHTTP2_HEADERS:
      // The answer's last frame is out of nghttp2: its memory bytes are no longer held for it.
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)
        if (Stream *st = find(frame->hd.stream_id)) admission_.hold(st->ticket, 0);
      break;
    default:
      break;
  }
  return 0;
}

template <class S>
int Session<S>::onFrameNotSend(const nghttp2_frame *frame) {
  // An answer that cannot go out (a header block too large to send, say) would leave its
  // stream open and holding its place for good: it is reset instead.
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      nghttp2_session_find_stream(session_, frame->hd.stream_id) != nullptr)
    resetStream(frame->hd.stream_id, NGHTTP2_INTERNAL_ERROR);
  return 0;
}

template <class S>
ssize_t Session<S>::readBody(std::int32_t id, std::uint8_t *buf, std::size_t length,
                             std::uint32_t *flags) {
  Stream *st = find(id);
  if (!st || !st->cursor) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  BodyCursor &cursor = *st->cursor;
  // A body made as it is sent (a listing) holds more or less as it goes: it takes on more
  // only while the connection's other answers hold less than their budget, and otherwise
  // waits, holding nothing new, until they let go.
  const bool grow = admission_.mayGrow(st->ticket);
  Result<std::size_t> got = cursor.read(reinterpret_cast<char *>(buf), length, grow);
  if (!got) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  admission_.hold(st->ticket, st->x.resp.held());
  if (cursor.done()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (*got == 0) {
    deferred_.push_back(id);
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(*got);
}

template <class S>
awaitable<void> Session<S>::serveStream(std::shared_ptr<Session>, std::shared_ptr<Stream> st) {
  // Reset by the client after its request was complete, in the same read: never run.
  if (closed_ || st->closed) co_return;
  Request &r = st->x.req;
  if (r.method.empty() || (st->target.empty() && r.method != "CONNECT")) {
    resetStream(st->id(), NGHTTP2_PROTOCOL_ERROR);
    co_return;
  }
  if (co_await process(mux_, st->x, st->target, &st->closed) == Processed::dropped) {
    if (!closed_ && !st->closed) resetStream(st->id(), NGHTTP2_INTERNAL_ERROR);
    co_return;
  }
  if (closed_ || st->closed) co_return;
  if (!submitResponse(*st)) resetStream(st->id(), NGHTTP2_INTERNAL_ERROR);
  kick();
}

bool connectionSpecific(std::string_view name) {
  return equalFold(name, "Connection") || equalFold(name, "Keep-Alive") ||
         equalFold(name, "Proxy-Connection") || equalFold(name, "Transfer-Encoding") ||
         equalFold(name, "Upgrade");
}

template <class S>
Result<> Session<S>::submitResponse(Stream &st) {
  const Response &resp = st.x.resp;
  const auto &fields = resp.header().fields();
  std::vector<std::string> names;
  names.reserve(fields.size());
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size() + 1);
  std::string status = std::to_string(resp.status());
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
  prd.read_callback = Callbacks<S>::read;
  bool body = !resp.segments().empty();
  if (body) st.cursor.emplace(resp);
  admission_.hold(st.ticket, resp.held());
  // nghttp2 copies the header block, so the strings above may go when this returns.
  int rv =
      nghttp2_submit_response(session_, st.id(), nva.data(), nva.size(), body ? &prd : nullptr);
  if (rv != 0) return failure(std::string("nghttp2_submit_response: ") + nghttp2_strerror(rv));
  return {};
}

template <class S>
awaitable<void> Session<S>::reader(std::shared_ptr<Session>) {
  // One buffer per thread: it is filled and handed to nghttp2 with no wait in between, so an
  // idle connection holds none.
  thread_local std::uint8_t buf[16384];
  while (!closed_) {
    // Read first: under load the next frames are usually there already, and a wait would
    // cost a trip through the event loop for nothing.
    ErrorCode ec;
    std::size_t n = readNow(*stream_, asio::buffer(buf), ec);
    if (ec == asio::error::would_block) {
      ec = co_await waitReadable(*stream_);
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

template <class S>
awaitable<void> Session<S>::writer() {
  for (;;) {
    // What was written has reached the socket: the streams that ended in it are done, and
    // their places go to waiting streams.
    finished_.clear();
    startWaiting();
    resumeDeferred();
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
      ErrorCode ec = co_await writeAll(*stream_, asio::buffer(out_));
      if (ec) closed_ = true;
      continue;
    }
    if (closed_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)))
      break;
    // An answer that let go of its memory as it began to wait may let another one go on.
    if (resumeDeferred()) continue;
    std::string().swap(out_);  // nothing to send: an idle connection keeps no buffer
    co_await signal_.async_wait(tuple);
  }
  closed_ = true;
  closeBoth(*stream_);
}

template <class S>
awaitable<void> Session<S>::run() {
  if (nghttp2_session_server_new(&session_, Callbacks<S>::get().cbs, this) != 0) co_return;
  owner_.reset(session_);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams}};
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) != 0) co_return;
  asio::co_spawn(executorOf(*stream_), reader(shared_from_this()),
                 [self = shared_from_this()](std::exception_ptr e) {
                   if (!e) return;
                   logPanic(self->remote_, e);
                   self->closed_ = true;
                   self->kick();
                 });
  // The writer ends the connection: it closes the socket, which ends the reader's wait.
  co_await writer();
  // Stream tasks still running see closed_; what they hold goes with their last reference.
  for (auto &[id, st] : streams_) {
    st->closed = true;
    admission_.close(st->ticket);
  }
  streams_.clear();
  finished_.clear();
}

}  // namespace

template <class S>
awaitable<void> serveHttp2(std::shared_ptr<S> stream, const Mux &mux, std::string remote) {
  auto s = std::make_shared<Session<S>>(std::move(stream), mux, std::move(remote));
  co_await s->run();
}

template awaitable<void> serveHttp2(std::shared_ptr<TlsStream>, const Mux &, std::string);

}  // namespace vorn
