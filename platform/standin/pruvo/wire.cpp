/*
 * Builds and takes apart the messages of the wire protocol. A Writer starts with the header, takes
 * the fields in order and is closed by finish, which fills in the length. A Reader gets the body
 * without that length and must read the fields in the order they were written, as nothing in the
 * bytes marks their types.
 */
#include "pruvo/wire.h"

namespace vorn::pruvo {

Writer::Writer(Msg type, uint32_t id) {
  buf_.reserve(64);
  // Room for the length, which is known only in finish.
  buf_.append(4, '\0');
  u8(static_cast<uint8_t>(type));
  u32(id);
}

Writer &Writer::u8(uint8_t v) {
  buf_.push_back(static_cast<char>(v));
  return *this;
}

Writer &Writer::u32(uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  buf_.append(b, 4);
  return *this;
}

Writer &Writer::u64(uint64_t v) {
  u32(static_cast<uint32_t>(v >> 32));
  return u32(static_cast<uint32_t>(v));
}

Writer &Writer::str(std::string_view s) {
  u32(static_cast<uint32_t>(s.size()));
  buf_.append(s);
  return *this;
}

std::string Writer::finish() {
  uint32_t n = static_cast<uint32_t>(buf_.size() - 4);
  buf_[0] = char(n >> 24);
  buf_[1] = char(n >> 16);
  buf_[2] = char(n >> 8);
  buf_[3] = char(n);
  return std::move(buf_);
}

Reader::Reader(std::string_view body) : b_(body) {
  type_ = static_cast<Msg>(u8());
  id_ = u32();
}

void Reader::need(size_t n) const {
  // The position never passes the end, so this subtraction cannot wrap.
  if (b_.size() - pos_ < n) throw DecodeError("message ends early");
}

uint8_t Reader::u8() {
  need(1);
  return static_cast<uint8_t>(b_[pos_++]);
}

uint32_t Reader::u32() {
  need(4);
  auto p = reinterpret_cast<const unsigned char *>(b_.data() + pos_);
  pos_ += 4;
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint64_t Reader::u64() {
  // Read in a statement of its own, because the order of two reads within one expression is not
  // fixed.
  uint64_t hi = u32();
  return (hi << 32) | u32();
}

std::string Reader::str() {
  uint32_t n = u32();
  need(n);
  std::string s(b_.substr(pos_, n));
  pos_ += n;
  return s;
}

void Reader::end() const {
  if (pos_ != b_.size()) throw DecodeError("trailing bytes after the message");
}

}  // namespace vorn::pruvo
