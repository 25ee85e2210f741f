/*
 * Guesses a MIME type from the opening bytes of some content by trying tables of signatures in a
 * fixed order and returning at the first hit. Markup is looked for behind leading white space,
 * while binary signatures must sit at their exact offsets from the first byte. Fixed prefixes,
 * masked patterns and the MP4 box layout each have their own matcher. What matches none of them is
 * split into text or binary by looking for control bytes. No state is kept between calls.
 */
#include "http/sniff.h"

#include <cstdint>

namespace vorn {

namespace {

constexpr std::size_t kSniffLen = 512;

using namespace std::string_view_literals;

bool isWS(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}
// A byte that ends a tag name.
bool isTT(unsigned char b) { return b == ' ' || b == '>'; }

// An HTML pattern: matched after leading white space, letters without regard to case, and
// followed by a tag-terminating byte.
bool htmlMatch(std::string_view data, std::string_view pat) {
  // The extra byte is the terminator, so input that ends right after the tag name does not match.
  if (data.size() < pat.size() + 1) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    auto p = static_cast<unsigned char>(pat[i]);
    auto d = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 folds lower case to upper: 'h' (0x68) becomes 'H' (0x48). It is done only
    // where the pattern has a letter, so '<', '!' and digits must match exactly.
    if (p >= 'A' && p <= 'Z') d &= 0xDF;
    if (p != d) return false;
  }
  // Keeps a short name from matching a longer one: "<b>" matches "<B", but "<body>" does not, as
  // 'o' follows the 'b'.
  return isTT(static_cast<unsigned char>(data[pat.size()]));
}

// The mask must be at least as long as the pattern, and the pattern must hold 0 wherever the mask
// does, or nothing could match.
bool maskedMatch(std::string_view data, std::string_view pat, std::string_view mask) {
  if (data.size() < pat.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i]))
      return false;
  return true;
}

bool prefixMatch(std::string_view data, std::string_view sig) { return data.starts_with(sig); }

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool mp4Match(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  const std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // Once this passes, the loop below stays inside data: the box fits, and each step reads three
  // bytes of a whole four-byte slot. A box reaching past the sniffed window is not recognised.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // With a box size of 24, the slots at 8, 16 and 20 are compared; a size of 8 or less compares
  // none.
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the major brand's version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Text unless a byte that never occurs in text shows up.
bool textMatch(std::string_view data) {
  for (char c : data) {
    auto b = static_cast<unsigned char>(c);
    // Tab, LF, FF, CR and ESC (0x1B) pass, and so does every byte from 0x20 up; UTF-8 validity is
    // not checked.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
      return false;
  }
  return true;
}

// Letters here must be upper case, since htmlMatch folds only the data.
constexpr std::string_view kHtmlPatterns[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

struct Exact {
  std::string_view sig;
  const char *type;
};

struct Masked {
  std::string_view pat, mask;
  const char *type;
};

// Checked in order after the markup patterns; the first match wins.
constexpr Exact kDocuments[] = {
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
};

// The masked-out zeros still count towards the length, so a mark needs two more bytes behind it to
// match.
constexpr Masked kByteOrderMarks[] = {
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
};

constexpr Exact kImages[] = {
    {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},  // UTF-8 byte order mark
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM", "image/bmp"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
};

constexpr Masked kWebp = {"RIFF\x00\x00\x00\x00WEBPVP"sv,
                          "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                          "image/webp"};

constexpr Exact kPngJpeg[] = {
    {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
};

// Literals with a NUL need the sv suffix, or the view would end at the first one. "AIFF" and "AVI
// " are separate literals because 'A' is a hex digit and would be taken into the preceding \x00
// escape.
constexpr Masked kAudioVideo[] = {
    {".snd", "\xFF\xFF\xFF\xFF", "audio/basic"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3", "\xFF\xFF\xFF", "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
};

// 34 bytes of anything, then "LP".
constexpr Masked kEot = {
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
    "application/vnd.ms-fontobject"};

constexpr Exact kFontsArchives[] = {
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO", "font/otf"},
    {"ttcf", "font/collection"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"PK\x03\x04", "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},      // RAR 1.5 to 4
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},  // RAR 5
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
};

}  // namespace

std::string detectContentType(std::string_view data) {
  // Cut before white space is skipped, so 512 leading blanks leave nothing to match as markup.
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS])))
    ++firstNonWS;
  const std::string_view trimmed = data.substr(firstNonWS);

  for (std::string_view pat : kHtmlPatterns)
    if (htmlMatch(trimmed, pat)) return "text/html; charset=utf-8";
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const Exact &e : kDocuments)
    if (prefixMatch(data, e.sig)) return e.type;
  for (const Masked &m : kByteOrderMarks)
    if (maskedMatch(data, m.pat, m.mask)) return m.type;
  for (const Exact &e : kImages)
    if (prefixMatch(data, e.sig)) return e.type;
  if (maskedMatch(data, kWebp.pat, kWebp.mask)) return kWebp.type;
  for (const Exact &e : kPngJpeg)
    if (prefixMatch(data, e.sig)) return e.type;
  for (const Masked &m : kAudioVideo)
    if (maskedMatch(data, m.pat, m.mask)) return m.type;
  if (mp4Match(data)) return "video/mp4";
  if (prefixMatch(data, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (maskedMatch(data, kEot.pat, kEot.mask)) return kEot.type;
  for (const Exact &e : kFontsArchives)
    if (prefixMatch(data, e.sig)) return e.type;
  // Empty or all-blank input ends up here and counts as text, since textMatch finds no offending
  // byte.
  if (textMatch(trimmed)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace vorn
