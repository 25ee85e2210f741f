// The service's INI documents: a file read and written back is the same text; a document
// changed by puts, written and read back holds the same sections and entries; the snapshot
// that carries it to the library decodes to the same document.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "pruvo/document.h"
#include "pruvo/wire.h"

namespace {

using vorn::pruvo::Document;

std::string snapshot(const Document &d) {
  vorn::pruvo::Writer w(vorn::pruvo::Msg::Reply, 0);
  d.EncodeSnapshot(w);
  return w.finish();
}

// What a reader of the document sees: sections, entries and the value each read answers.
std::string logical(const Document &d) {
  std::string out;
  for (const std::string &s : d.SectionNames()) {
    out.append("[").append(s).append("]\n");
    for (const std::string &e : d.EntryNames(s)) {
      const std::string *v = d.Find(s, e);
      FUZZ_CHECK(v != nullptr);
      out.append(e).append("=").append(*v).append("\n");
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The input: the file, then after a NUL byte the puts, one "section\x01entry\x01value" each,
  // separated by \x02.
  std::string_view all(reinterpret_cast<const char *>(data), size);
  std::size_t nul = all.find('\0');
  std::string_view text = all.substr(0, nul);
  std::string_view puts = nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1);

  Document d = Document::Parse(text);
  std::string written = d.Serialize();
  // Unchanged, the file comes back as it was (with a final line feed where it lacked one).
  std::string expected(text);
  if (!expected.empty() && expected.back() != '\n') expected.push_back('\n');
  FUZZ_CHECK(written == expected);

  for (const std::string &p : fuzz::split(puts, '\x02')) {
    auto f = fuzz::split(p, '\x01');
    if (f.size() != 3) continue;
    if (!Document::ValidPut(f[0], f[1], f[2])) continue;
    d.Put(f[0], f[1], f[2]);
    const std::string *v = d.Find(f[0], f[1]);
    FUZZ_CHECK(v && *v == f[2]);
  }
  std::string after = d.Serialize();
  Document reread = Document::Parse(after);
  FUZZ_CHECK(logical(reread) == logical(d));
  FUZZ_CHECK(reread.Serialize() == after);

  std::string frame = snapshot(d);
  vorn::pruvo::Reader r(std::string_view(frame).substr(4));
  Document decoded = Document::DecodeSnapshot(r);
  r.end();
  FUZZ_CHECK(logical(decoded) == logical(d));
  return 0;
}
