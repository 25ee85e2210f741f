// Directory listings as the file server sends them: "<pre>\n", one link per entry sorted by
// name, with "/" after a directory's name, then "</pre>\n".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "result.h"
#include "unique_fd.h"

namespace vorn {

// A listing made as it is sent. Made by one pass over the directory, which checks that it can
// be read and counts the page's length (which does not depend on the order of the lines);
// then each piece of the page is the next names in order, found by a pass over the directory
// that keeps the smallest names after the last one sent. Between reads it holds the
// directory's descriptor and one piece's names, never the page nor all the names.
class Listing : public BodySource {
 public:
  struct Limits {
    // A piece's names at most, and its bytes: each name's own, less what it shares with the
    // name before it, and 3 more. A piece holds one name at least, however long.
    std::size_t names = 16384;
    std::size_t bytes = 192 * 1024;
    // False: every entry's type is asked of stat, as on file systems whose readdir gives none.
    bool direntTypes = true;
  };

  // Reads the directory open at `dirFd`, taking the descriptor over, and counts the page.
  // Fails with the errno of a failed read.
  static Result<std::shared_ptr<Listing>> open(UniqueFd dirFd, const Limits &limits);
  static Result<std::shared_ptr<Listing>> open(UniqueFd dirFd) {
    return open(std::move(dirFd), {});
  }

  std::uint64_t length() const override { return length_; }
  // Fails when the directory has changed so that the page would no longer be length() bytes
  // long, before any byte beyond that is handed out; and when a pass cannot read it.
  Result<std::size_t> read(char *dst, std::size_t n) override;
  std::size_t held() const override {
    return piece_.capacity() + name_.capacity() + line_.capacity();
  }
  // The rest of the piece's lines (and the page's last line after the last piece).
  std::uint64_t ready() const override;
  // Lets go of the piece once all its lines are made.
  void shed() override;

  Listing(UniqueFd dirFd, const Limits &limits) : dir_(std::move(dirFd)), limits_(limits) {}

 private:
  enum class Stage { head, names, tail, end, failed };

  // The next line into line_; false at the end of the page.
  Result<bool> nextLine();
  // The next piece of names (after the last of the current one) into piece_.
  Result<> nextPiece();

  UniqueFd dir_;
  Limits limits_;
  std::uint64_t length_ = 0;
  std::uint64_t made_ = 0;  // bytes of the lines made so far
  Stage stage_ = Stage::head;
  // The piece, in order: for each name whether it is a directory's (a byte), the length of
  // the start it shares with the name before it (a byte), the rest of it, a NUL.
  std::string piece_;
  std::size_t pieceAt_ = 0;
  std::uint64_t pieceLeft_ = 0;  // bytes of the lines of the names from pieceAt_ on
  bool anyPiece_ = false;
  bool morePieces_ = true;  // names may follow the piece
  std::string name_;        // the last name made into a line
  std::string line_;
  std::size_t lineAt_ = 0;
};

}  // namespace vorn
