// Message encoding between the client library and inidb.
//
// A frame is a 4-byte big-endian body length followed by the body. A body starts with a
// one-byte message type and a 4-byte request id (0 for notifications); the fields follow,
// integers big-endian, texts as a 4-byte length and the bytes (no terminator, any byte allowed).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#define VORN_STANDIN_EXPORT __attribute__((visibility("default")))

namespace vorn::pruvo {

enum class Msg : uint8_t {
  // client -> service
  Open = 1,  // str path, i32 flags
  Close = 2,
  Flush = 3,
  Put = 4,            // str section, str entry, str value
  Get = 5,            // str section, str entry
  SectionExists = 6,  // str section
  EntryExists = 7,    // str section, str entry
  SectionNames = 8,
  EntryNames = 9,    // str section
  SetVariable = 10,  // str variable, str value (administrator)
  Leave = 11,        // no reply: the connection ends, and the socket may open another
  // service -> client
  Reply = 64,            // i32 code, u64 document version, then per request (see protocol.h)
  Update = 65,           // u64 version, u8 from_self, str section, str entry, str value
  SetVariableNote = 66,  // str variable, str value
  TransactionNote = 67,  // i32 transaction_start
  ErrorNote = 68,        // i32 code, str error_string
};

// Largest body the service accepts from a client, and the client from the service.
constexpr uint32_t kMaxRequestBody = 1u << 20;
constexpr uint32_t kMaxReplyBody = 256u << 20;

struct VORN_STANDIN_EXPORT DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class VORN_STANDIN_EXPORT Writer {
 public:
  Writer(Msg type, uint32_t id);
  Writer &u8(uint8_t v);
  Writer &u32(uint32_t v);
  Writer &i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  Writer &u64(uint64_t v);
  Writer &str(std::string_view s);
  size_t body_size() const { return buf_.size() - 4; }
  // The whole frame, length prefix included. The writer is spent afterwards.
  std::string finish();

 private:
  std::string buf_;
};

class VORN_STANDIN_EXPORT Reader {
 public:
  // Throws DecodeError when the body is too short for the header.
  explicit Reader(std::string_view body);
  Msg type() const { return type_; }
  uint32_t id() const { return id_; }
  uint8_t u8();
  uint32_t u32();
  int32_t i32() { return static_cast<int32_t>(u32()); }
  uint64_t u64();
  std::string str();
  // Throws DecodeError when bytes are left over.
  void end() const;
  std::string_view rest() const { return b_.substr(pos_); }

 private:
  void need(size_t n) const;
  std::string_view b_;
  size_t pos_ = 0;
  Msg type_;
  uint32_t id_;
};

}  // namespace vorn::pruvo
