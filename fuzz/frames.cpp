// The service's side of the wire: a byte stream, cut into pieces of any size, is assembled
// into frames exactly as it was framed, and every body decodes as the service decodes it or
// throws DecodeError, never anything worse.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "pruvo/document.h"
#include "pruvo/wire.h"
#include "wennet/socket.h"

namespace {

using vorn::pruvo::Msg;

// The fields of each message, read the way the service and the library read them.
void decode(std::string_view body) {
  vorn::pruvo::Reader r(body);
  switch (r.type()) {
    case Msg::Open:
      r.str();
      r.i32();
      if (!r.rest().empty()) {  // the copy the client holds
        r.u64();
        r.u64();
        r.u64();
      }
      break;
    case Msg::Put:
      r.str();
      r.str();
      r.str();
      break;
    case Msg::Get:
    case Msg::EntryExists:
    case Msg::SetVariable:
    case Msg::SetVariableNote:
      r.str();
      r.str();
      break;
    case Msg::SectionExists:
    case Msg::EntryNames:
      r.str();
      break;
    case Msg::Update:
      r.u64();
      r.u8();
      r.str();
      r.str();
      r.str();
      break;
    case Msg::TransactionNote:
      r.i32();
      break;
    case Msg::ErrorNote:
      r.i32();
      r.str();
      break;
    case Msg::Reply: {
      r.i32();
      r.u64();
      if (r.rest().size() >= 17) {  // an open's reply: ids, the dirty flag and the snapshot
        r.u64();
        r.u64();
        r.u8();
        vorn::pruvo::Document d = vorn::pruvo::Document::DecodeSnapshot(r);
        (void)d.SectionNames();
      }
      return;
    }
    default:
      break;
  }
  r.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned piece = data[0] % 16 + 1;  // how the stream is cut
  std::string_view stream(reinterpret_cast<const char *>(data) + 1, size - 1);
  constexpr std::uint32_t kMax = 4096;

  vorn::wennet::FrameAssembler in(kMax);
  std::string reframed;  // the frames popped, framed again
  bool tooLarge = false;
  std::size_t fed = 0;
  while (fed < stream.size() && !tooLarge) {
    std::size_t n = std::min<std::size_t>(piece, stream.size() - fed);
    in.Feed(stream.data() + fed, n);
    fed += n;
    std::string body;
    for (;;) {
      auto next = in.Pop(&body);
      if (next == vorn::wennet::FrameAssembler::Next::kNeedMore) break;
      if (next == vorn::wennet::FrameAssembler::Next::kTooLarge) {
        FUZZ_CHECK(in.Announced() > kMax);
        tooLarge = true;
        break;
      }
      FUZZ_CHECK(body.size() <= kMax);
      std::uint32_t len = static_cast<std::uint32_t>(body.size());
      char prefix[4] = {char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
      reframed.append(prefix, 4).append(body);
      try {
        decode(body);
      } catch (const vorn::pruvo::DecodeError &) {
      }
    }
  }
  // What came out is the stream's prefix, and what is still held is the rest of it.
  FUZZ_CHECK(stream.substr(0, reframed.size()) == reframed);
  if (!tooLarge) FUZZ_CHECK(in.Partial() == (reframed.size() < stream.size()));
  return 0;
}
