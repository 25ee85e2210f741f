#include "http2/session.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "http/exchange.h"
#include "http/response.h"
#include "http2/admission.h"
#include "result.h"
#include "transport/memory_stream.h"

namespace vorn {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWriteBatch = 64 * 1024;
// A batch ends once it holds kWriteBatch bytes; the frame that took it there may be a whole
// DATA frame of the largest size a client lets us send (16 MiB at most, 16 KiB by default).
constexpr std::size_t kBatchRoom = kWriteBatch + 16 * 1024 + 9;

// The frames of one write: filled without first clearing what is then overwritten.
class Batch {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  const char *data() const { return data_.get(); }
  void clear() { size_ = 0; }
  // Gives the memory back (an idle connection keeps none).
  void release() {
    data_.reset();
    size_ = capacity_ = 0;
  }
  // Room for n more bytes at the end, to be kept with commit().
  char *room(std::size_t n) {
    if (size_ + n > capacity_) {
      std::size_t cap = std::max(size_ + n, std::max(kBatchRoom, 2 * capacity_));
      auto bigger = std::make_unique_for_overwrite<char[]>(cap);
      if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
      data_ = std::move(bigger);
      capacity_ = cap;
    }
    return data_.get() + size_;
  }
  void commit(std::size_t n) { size_ += n; }
  void append(const void *p, std::size_t n) {
    std::memcpy(room(n), p, n);
    commit(n);
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0, capacity_ = 0;
};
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
  ExchangePtr x = takeExchange();
  std::string target;  // ":path"
  // The answer's ":status" and the field names it needed made in lower case, kept until its
  // header block has gone (nghttp2 does not copy them).
  std::string status;
  std::string lowerNames;
  // Set on the event loop when the stream closes; read by a handler's thread before it starts.
  std::atomic<bool> closed{false};
  // Where sending the body has got to, and how many of its bytes nghttp2 has yet to ask for.
  std::optional<BodyCursor> cursor;
  std::uint64_t bodyLeft = 0;
  // While the stream is open: the session's hold on it, and its place in the session's list
  // of open streams. (nghttp2 keeps a pointer to it as the stream's user data.)
  std::shared_ptr<Stream> self;
  Stream *prevOpen = nullptr;
  Stream *nextOpen = nullptr;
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
  // How much of the body the next DATA frame carries; its bytes are read straight into the
  // output by sendBody() when nghttp2 sends the frame.
  ssize_t bodyFrame(std::int32_t id, std::size_t length, std::uint32_t *flags);
  int sendBody(const nghttp2_frame *frame, const std::uint8_t *frameHeader, std::size_t length);
  // An exception escaped a callback: logged; nghttp2 then ends the connection.
  int callbackFailed(std::exception_ptr e);

 private:
  using std::enable_shared_from_this<Session<S>>::shared_from_this;

  // Each task holds the session alive by `self` while it runs.
  awaitable<void> reader(std::shared_ptr<Session> self);
  awaitable<void> writer();
  // A stream's request whose route blocks, on the route's pool; the task holds the session
  // and the stream alive.
  awaitable<void> serveOnPool(std::shared_ptr<Session> self, std::shared_ptr<Stream> st,
                              const Route &route);
  // Sends what the exchange came to: the response, or a reset when it was dropped.
  void answer(Stream &st, Processed outcome);
  // Fails when nghttp2 takes no response for the stream.
  Result<> submitResponse(Stream &st);
  // Starts the waiting streams that admission lets run.
  void startWaiting();
  // Lets the answers that wait for memory go on where admission lets them grow again; whether
  // any does.
  bool resumeDeferred();
  // Runs a stream's request: at once, on the event loop, unless its route blocks; then as a
  // task of its own that waits for the route's pool.
  void start(const std::shared_ptr<Stream> &st);
  // A stream's task ended by an exception: logged, and the stream reset (which gives its place
  // back as it closes).
  void streamFailed(Stream &st, std::exception_ptr e);
  void resetStream(std::int32_t id, std::uint32_t code);
  // The client floods the connection: GOAWAY with ENHANCE_YOUR_CALM, and the end.
  void calm() { nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM); }
  void kick() { signal_.cancel(); }
  Stream *find(std::int32_t id) {
    return static_cast<Stream *>(nghttp2_session_get_stream_user_data(session_, id));
  }
  // Takes a stream into the session's list of open streams, and out of it as it closes.
  void opened(std::shared_ptr<Stream> st);
  std::shared_ptr<Stream> closing(Stream &st);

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
  // Streams from their first header until they close, the newest first.
  Stream *open_ = nullptr;
  // Closed streams, kept until the frames written so far have reached the socket: their
  // completion lines are written then.
  std::vector<std::shared_ptr<Stream>> finished_;
  // Running streams whose answer waits to take on memory (see bodyFrame).
  std::vector<std::int32_t> deferred_;
  bool closed_ = false;
  Batch out_;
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
  static ssize_t read(nghttp2_session *, std::int32_t id, std::uint8_t *, std::size_t length,
                      std::uint32_t *flags, nghttp2_data_source *, void *user) {
    return guarded<S>(user,
                      [&]() -> ssize_t { return self<S>(user)->bodyFrame(id, length, flags); });
  }
  static int sendData(nghttp2_session *, nghttp2_frame *frame, const std::uint8_t *framehd,
                      std::size_t length, nghttp2_data_source *, void *user) {
    return guarded<S>(user, [&] { return self<S>(user)->sendBody(frame, framehd, length); });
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
    nghttp2_session_callbacks_set_send_data_callback(cbs, sendData);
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
  st->x->req.proto = "HTTP/2.0";
  st->x->req.remoteAddr = remote_;
  opened(std::move(st));
  return 0;
}

template <class S>
void Session<S>::opened(std::shared_ptr<Stream> st) {
  Stream *s = st.get();
  nghttp2_session_set_stream_user_data(session_, s->id(), s);
  s->nextOpen = open_;
  if (open_) open_->prevOpen = s;
  open_ = s;
  s->self = std::move(st);
}

template <class S>
std::shared_ptr<Stream> Session<S>::closing(Stream &st) {
  (st.prevOpen ? st.prevOpen->nextOpen : open_) = st.nextOpen;
  if (st.nextOpen) st.nextOpen->prevOpen = st.prevOpen;
  st.prevOpen = st.nextOpen = nullptr;
  st.closed = true;
  admission_.close(st.ticket);
  return std::move(st.self);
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
  Request &r = st->x->req;
  if (!name.empty() && name[0] == ':') {
    if (name == ":method")
      r.method.assign(value);
    else if (name == ":path")
      st->target.assign(value);
    else if (name == ":authority")
      r.host.assign(value);
    return 0;
  }
  r.header.Add(name, value);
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
  while (http2::Admission::Ticket *t = admission_.next()) start(find(t->id())->self);
}

template <class S>
void Session<S>::start(const std::shared_ptr<Stream> &st) {
  // Reset by the client after its request was complete, in the same read: never run.
  if (closed_ || st->closed) return;
  Request &r = st->x->req;
  if (r.method.empty() || (st->target.empty() && r.method != "CONNECT")) {
    resetStream(st->id(), NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  try {
    Begun b = begin(mux_, *st->x, st->target);
    if (!b.pooled) return answer(*st, b.outcome);
    asio::co_spawn(executorOf(*stream_), serveOnPool(shared_from_this(), st, *b.pooled),
                   [self = shared_from_this(), st](std::exception_ptr e) {
                     if (e) self->streamFailed(*st, e);
                   });
  } catch (...) {
    streamFailed(*st, std::current_exception());
  }
}

template <class S>
awaitable<void> Session<S>::serveOnPool(std::shared_ptr<Session>, std::shared_ptr<Stream> st,
                                        const Route &route) {
  Processed outcome = co_await finishOnPool(route, *st->x, &st->closed);
  if (!closed_ && !st->closed) answer(*st, outcome);
}

template <class S>
void Session<S>::answer(Stream &st, Processed outcome) {
  if (outcome == Processed::dropped || !submitResponse(st))
    resetStream(st.id(), NGHTTP2_INTERNAL_ERROR);
  kick();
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
  Stream *st = find(id);
  if (!st) return 0;
  std::shared_ptr<Stream> gone = closing(*st);
  // Kept (with its file) until the write under way has reached the socket, so that its
  // completion line follows it; at most as many as may be active, or a client that resets
  // streams while it reads nothing could make us hold them all. Beyond that the line is
  // written now.
  if (gone->x->resp.status() != 0 && finished_.size() < http2::Admission::Limits{}.active)
    finished_.push_back(std::move(gone));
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
ssize_t Session<S>::bodyFrame(std::int32_t id, std::size_t length, std::uint32_t *flags) {
  Stream *st = find(id);
  if (!st || !st->cursor) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, st->bodyLeft));
  // A body made as it is sent (a listing) holds more or less as it goes: it takes on more
  // only while the connection's other answers hold less than their budget. Otherwise the frame
  // carries what it has at hand, and once that is gone the stream waits, holding none of it,
  // until they let go.
  if (!admission_.mayGrow(st->ticket)) {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, st->cursor->ready()));
    if (n == 0) {
      st->cursor->shed();
      admission_.hold(st->ticket, st->x->resp.held());
      deferred_.push_back(id);
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  st->bodyLeft -= n;
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (st->bodyLeft == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

template <class S>
int Session<S>::sendBody(const nghttp2_frame *frame, const std::uint8_t *frameHeader,
                         std::size_t length) {
  // nghttp2 goes on from frame to frame within one call while the windows allow: the batch
  // is bounded here, and the frame waits (nghttp2 offers it again) until the batch has gone.
  if (out_.size() >= kWriteBatch) return NGHTTP2_ERR_WOULDBLOCK;
  // The frame's header, then its bytes read from the body into the output; no padding is
  // ever asked for.
  out_.append(frameHeader, 9);
  Stream *st = find(frame->hd.stream_id);
  char *to = out_.room(length);
  Result<std::size_t> got =
      st && st->cursor ? st->cursor->read(to, length) : Result<std::size_t>(failure("no stream"));
  if (!got || *got < length) {
    // The body cannot be read as promised (a file that shrank): the frame still goes whole,
    // filled, and the stream is reset behind it, so that the client takes none of it.
    std::size_t done = got ? *got : 0;
    std::memset(to + done, 0, length - done);
    resetStream(frame->hd.stream_id, NGHTTP2_INTERNAL_ERROR);
  }
  out_.commit(length);
  if (st) admission_.hold(st->ticket, st->x->resp.held());
  return 0;
}

bool connectionSpecific(std::string_view name) {
  return equalFold(name, "Connection") || equalFold(name, "Keep-Alive") ||
         equalFold(name, "Proxy-Connection") || equalFold(name, "Transfer-Encoding") ||
         equalFold(name, "Upgrade");
}

// The lower-case form of the field names the server itself sets, so that most answers need
// no name of their own made for HTTP/2. Empty for any other name.
std::string_view knownLowerName(std::string_view name) {
  static constexpr std::string_view kKnown[] = {
      "accept-ranges", "cache-control",         "content-length",
      "content-range", "content-type",          "date",
      "expires",       "last-modified",         "location",
      "pragma",        "x-content-type-options"};
  for (std::string_view k : kKnown)
    if (equalFold(name, k)) return k;
  return {};
}

nghttp2_nv fieldNv(std::string_view name, std::string_view value) {
  // Neither is copied by nghttp2: both live in the stream until its answer's header block has
  // gone, or the stream has closed.
  return nghttp2_nv{reinterpret_cast<std::uint8_t *>(const_cast<char *>(name.data())),
                    reinterpret_cast<std::uint8_t *>(const_cast<char *>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

template <class S>
Result<> Session<S>::submitResponse(Stream &st) {
  const Response &resp = st.x->resp;
  const auto &fields = resp.header().fields();
  // The names the server does not know in lower case are made in the stream, in one string
  // reserved whole first, so that the views into it stay put.
  std::size_t unknown = 0;
  for (const HeaderMap::Field &f : fields)
    if (knownLowerName(f.first).empty()) unknown += f.first.size();
  st.lowerNames.clear();
  st.lowerNames.reserve(unknown);
  st.status = std::to_string(resp.status());
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size() + 1);
  nva.push_back(fieldNv(":status", st.status));
  for (const HeaderMap::Field &f : fields) {
    if (connectionSpecific(f.first)) continue;
    std::string_view name = knownLowerName(f.first);
    if (name.empty()) {
      std::size_t at = st.lowerNames.size();
      for (char c : f.first)
        st.lowerNames.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      name = std::string_view(st.lowerNames).substr(at);
    }
    nva.push_back(fieldNv(name, f.second));
  }
  nghttp2_data_provider prd;
  prd.source.ptr = nullptr;
  prd.read_callback = Callbacks<S>::read;
  bool body = !resp.segments().empty();
  if (body) {
    st.cursor.emplace(resp);
    st.bodyLeft = 0;
    for (const BodySegment &seg : resp.segments()) st.bodyLeft += seg.length;
  }
  admission_.hold(st.ticket, resp.held());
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
      ErrorCode ec = co_await writeAll(*stream_, asio::buffer(out_.data(), out_.size()));
      if (ec) closed_ = true;
      continue;
    }
    if (closed_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)))
      break;
    // An answer that let go of its memory as it began to wait may let another one go on.
    if (resumeDeferred()) continue;
    out_.release();  // nothing to send: an idle connection keeps no buffer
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
  while (open_) closing(*open_);
  finished_.clear();
}

}  // namespace

template <class S>
awaitable<void> serveHttp2(std::shared_ptr<S> stream, const Mux &mux, std::string remote) {
  auto s = std::make_shared<Session<S>>(std::move(stream), mux, std::move(remote));
  co_await s->run();
}

template awaitable<void> serveHttp2(std::shared_ptr<TlsStream>, const Mux &, std::string);
template awaitable<void> serveHttp2(std::shared_ptr<MemoryStream>, const Mux &, std::string);

}  // namespace vorn
