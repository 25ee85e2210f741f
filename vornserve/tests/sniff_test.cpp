/*
 * Checks the media type that detectContentType guesses from a body's leading bytes. One test runs
 * a table of samples, pairing signatures with near misses that must fall back to plain text or
 * binary; the other pins down how many bytes are looked at. Both compare against the shared
 * constants for the commonest answers.
 */
#include <gtest/gtest.h>

#include "http/sniff.h"

namespace vorn {
namespace {

using namespace std::string_literals;

constexpr const char *kHtml = "text/html; charset=utf-8";
// The answer when no signature matches and no binary control byte is present, empty data included.
constexpr const char *kText = "text/plain; charset=utf-8";
// The fallback once unmatched data holds a byte such as NUL, 0x01 or 0x0b; tab, newline, form feed
// and escape do not count.
constexpr const char *kBinary = "application/octet-stream";

TEST(DetectContentType, Table) {
  struct Case {
    // Samples holding a NUL need the s suffix, since a plain literal would end at the first one.
    // The mp4 rows turn on the box size in the first four bytes: 0x18 is 24, just the sample's
    // length, while 0x104 is 260, more than its 16 bytes, so that box is refused.
    std::string name, data, want;
  } cases[] = {
      {"empty", "", kText},
      {"plain text", "Hello, world.\n", kText},
      {"utf-8 text", "caf\xc3\xa9 \xe2\x82\xac", kText},
      {"form feed and escape are text",
       "a\x0c\x1b"
       "b",
       kText},
      {"control byte is binary", "abc\x01", kBinary},
      {"vertical tab is binary", "abc\x0b", kBinary},
      {"NUL is binary", "abc\0"s, kBinary},

      {"doctype", "<!DOCTYPE HTML><html>", kHtml},
      {"doctype lower case", "<!doctype html>", kHtml},
      {"html after white space", "\t\n\x0c\r <HtMl>", kHtml},
      {"tag needs terminator", "<html", kText},
      {"tag with other terminator", "<htmlx>", kText},
      {"tag ended by space", "<p class=x>", kHtml},
      {"b tag", "<b>bold</b>", kHtml},
      {"br tag", "<BR>", kHtml},
      {"comment", "<!-- x -->", kHtml},
      {"script", "<script >", kHtml},
      {"xml", "  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"pdf not after space", " %PDF-1.7", kText},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},

      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-16 bom needs four bytes", "\xFE\xFF", kText},
      {"utf-8 bom", "\xEF\xBB\xBFtext", kText},

      {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cur", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x3e\x00"s, "image/bmp"},
      {"gif87a", "GIF87a", "image/gif"},
      {"gif89a", "GIF89a\x01\x00"s, "image/gif"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1a\n\x00\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},

      {"snd", ".snd\x00\x00"s, "audio/basic"},
      {"aiff",
       "FORM\x00\x00\x00\x10"
       "AIFF"s,
       "audio/aiff"},
      {"mp3 id3", "ID3\x03\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi",
       "RIFF\x20\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4",
       "\x00\x00\x00\x18"
       "ftypisom\x00\x00\x02\x00"
       "mp41isom"s,
       "video/mp4"},
      {"mp4 brand only in the version slot",
       "\x00\x00\x00\x10"
       "ftypisommp42"s +
           "\x00\x00\x00\x00"s,
       kBinary},
      {"mp4 box longer than the data",
       "\x00\x00\x01\x04"
       "ftypmp42\x00\x00\x00\x00"s,
       kBinary},
      {"webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},

      {"eot", std::string(34, '\x01') + "LP" + "\x00"s, "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"otf", "OTTO\x00\x0a"s, "font/otf"},
      {"ttc", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},

      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xcf"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run names every failing row.
  for (const Case &c : cases) EXPECT_EQ(detectContentType(c.data), c.want) << c.name;
}

TEST(DetectContentType, OnlyTheFirst512BytesCount) {
  std::string text(512, 'a');
  // The control byte sits at index 512, just past the limit, and changes nothing.
  EXPECT_EQ(detectContentType(text + "\x01"), kText);
  // With one letter fewer it lands at index 511, the last byte that counts.
  EXPECT_EQ(detectContentType(text.substr(1) + "\x01"), kBinary);
  // White space alone up to the limit: the tag after it is not seen.
  std::string ws(510, ' ');
  // Here '<' and 'p' fall at 510 and 511, but the '>' that must end the tag is at 512.
  EXPECT_EQ(detectContentType(ws + "<p>"), kText);
  // The whole tag lies at 500 to 502, inside the limit.
  EXPECT_EQ(detectContentType(std::string(500, ' ') + "<p>"), kHtml);
}

}  // namespace
}  // namespace vorn
