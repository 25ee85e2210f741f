// journal-levels COMMAND [ARG...]: runs COMMAND with its standard error passed on, line by
// line, to our own standard error with a "<N>" syslog priority in front, taken from the
// line's level word. Under systemd that is the journal's stream, which reads the prefix and
// strips it (SyslogLevelPrefix=yes), so `journalctl -p err` finds vornserve's ERROR and
// CRITICAL lines while each line's text stays as the server wrote it.
//
// COMMAND keeps our process (its pid, exit status and signals are the service's own); a
// child of ours reads the pipe that is COMMAND's standard error, until every writer is gone.
// Standard output is left alone (the configuration binding's lines: priority info).
//
// Which priority a line gets:
//   "HH:MM:SS.mmm LEVEL message" (the plain layout, -C=false) and the colour layout: the
//     level's, CRITICAL 2, ERROR 3, WARNING 4, NOTICE 5, INFO 6, DEBUG 7;
//   "YYYY/MM/DD HH:MM:SS http: panic serving ..." (a handler that failed): 3;
//   "YYYY/MM/DD HH:MM:SS http: TLS handshake error ..." (a client's doing, as nginx logs
//     it): 6; any other line with that date prefix (the server's own diagnostics): 4;
//   any other line: the priority of the line before it (the further lines of a message that
//     holds line feeds, a panic's stack trace), 6 at first.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "write_all.h"

namespace {

constexpr int kInfo = 6;
constexpr int kError = 3;
constexpr int kWarning = 4;

// journald cuts a line at LineMax= (48 KiB by default) and reads a prefix on each piece. We
// cut first, so that every piece carries our prefix and goes out in one write (whole on a
// stream that the command's standard output shares); memory stays at one piece.
constexpr std::size_t kPieceMax = 32 * 1024;

struct Level {
  std::string_view word;
  int priority;
};
constexpr std::array<Level, 6> kLevels{
    {{"CRITICAL", 2}, {"ERROR", 3}, {"WARNING", 4}, {"NOTICE", 5}, {"INFO", 6}, {"DEBUG", 7}}};

bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (s.size() < at + n) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// "HH:MM:SS.mmm" at `at`.
bool clockAt(std::string_view s, std::size_t at) {
  return s.size() >= at + 12 && digits(s, at, 2) && s[at + 2] == ':' && digits(s, at + 3, 2) &&
         s[at + 5] == ':' && digits(s, at + 6, 2) && s[at + 8] == '.' && digits(s, at + 9, 3);
}

// A level word followed by a space at `at`: its priority, or -1.
int levelAt(std::string_view s, std::size_t at) {
  if (at > s.size()) return -1;
  std::string_view rest = s.substr(at);
  for (const Level &l : kLevels)
    if (rest.size() > l.word.size() && rest.starts_with(l.word) && rest[l.word.size()] == ' ')
      return l.priority;
  return -1;
}

// The priority the beginning of a line names, or -1 when it names none.
int classify(std::string_view line) {
  // Plain layout: "HH:MM:SS.mmm LEVEL message".
  if (clockAt(line, 0) && line.size() > 12 && line[12] == ' ') {
    int p = levelAt(line, 13);
    if (p >= 0) return p;
  }
  // Colour layout: the level's colour sequence (INFO has none), "HH:MM:SS.mmm ▶ LEVEL ".
  std::size_t at = 0;
  if (line.starts_with("\x1b[")) {
    at = 2;
    while (at < line.size() && at < 5 && line[at] >= '0' && line[at] <= '9') ++at;
    if (at == 2 || at >= line.size() || line[at] != 'm') return -1;
    ++at;
  }
  constexpr std::string_view kArrow = " \xE2\x96\xB6 ";
  if (clockAt(line, at) && line.substr(at + 12).starts_with(kArrow))
    return levelAt(line, at + 12 + kArrow.size());
  // The server's own diagnostics: "YYYY/MM/DD HH:MM:SS message".
  if (line.size() >= 20 && digits(line, 0, 4) && line[4] == '/' && digits(line, 5, 2) &&
      line[7] == '/' && digits(line, 8, 2) && line[10] == ' ' && digits(line, 11, 2) &&
      line[13] == ':' && digits(line, 14, 2) && line[16] == ':' && digits(line, 17, 2) &&
      line[19] == ' ') {
    std::string_view message = line.substr(20);
    if (message.starts_with("http: panic serving ")) return kError;
    if (message.starts_with("http: TLS handshake error ")) return kInfo;
    return kWarning;
  }
  return -1;
}

// Collects the input into pieces (a line, or a part of a long one) and writes each, with its
// prefix, to `out_`. A line feed ends a line; a NUL byte, which journald takes as a line end
// as well, or a cut ends a piece within it, whose rest is not read for a level word.
class Prefixer {
 public:
  explicit Prefixer(int out) : out_(out) {}

  void feed(const char *p, std::size_t n) {
    while (n > 0) {
      std::size_t take = std::min(n, kPieceMax - length_);
      const char *end = nullptr;
      for (std::size_t i = 0; i < take; ++i)
        if (p[i] == '\n' || p[i] == '\0') {
          end = p + i;
          break;
        }
      if (end) take = static_cast<std::size_t>(end - p) + 1;
      std::memcpy(buffer_.data() + kPrefixMax + length_, p, take);
      length_ += take;
      p += take;
      n -= take;
      if (end)
        emit(*end == '\n' ? Next::line : Next::continuation, false);
      else if (length_ == kPieceMax)
        emit(Next::continuation, true);
    }
  }

  // The end of the input: a last line without its line feed goes out as it is.
  void finish() {
    if (length_ > 0) emit(Next::line, false);
  }

 private:
  enum class Next { line, continuation };
  static constexpr std::size_t kPrefixMax = 3;  // "<7>"

  void emit(Next next, bool cut) {
    char *text = buffer_.data() + kPrefixMax;
    if (atLineStart_) {
      int p = classify(std::string_view(text, length_));
      if (p >= 0) priority_ = p;
    }
    char *start = text - kPrefixMax;
    start[0] = '<';
    start[1] = static_cast<char>('0' + priority_);
    start[2] = '>';
    std::size_t size = kPrefixMax + length_;
    if (cut) start[size++] = '\n';
    vorn::writeAll(out_, std::string_view(start, size));
    length_ = 0;
    atLineStart_ = next == Next::line;
  }

  int out_;
  std::array<char, kPrefixMax + kPieceMax + 1> buffer_;
  std::size_t length_ = 0;
  bool atLineStart_ = true;
  int priority_ = kInfo;
};

// The child's part: prefix what comes through the pipe until the last writer closes it.
// Stopping signals are ignored (systemd sends them to every process of the service): the
// reader ends with the pipe, after the command's last line. A write that fails (the journal
// gone) drops that piece and reading goes on, so that the command never blocks on us.
int relay(int in) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT}) ::signal(sig, SIG_IGN);
  Prefixer prefixer(STDERR_FILENO);
  std::array<char, 64 * 1024> block;
  for (;;) {
    ssize_t n = ::read(in, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    prefixer.feed(block.data(), static_cast<std::size_t>(n));
  }
  prefixer.finish();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    vorn::writeAll(STDERR_FILENO, "usage: journal-levels COMMAND [ARG...]\n");
    return 2;
  }
  // Where our own failure goes: the journal as we got it, at priority err.
  int journal = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[1]);
      return relay(fds[0]);
    }
    // Without a reader the command runs with its standard error as it is (priorities lost,
    // the service up).
    if (pid > 0) ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
  }
  ::execvp(argv[1], argv + 1);
  std::string message =
      std::string("<3>journal-levels: cannot run ") + argv[1] + ": " + std::strerror(errno) + "\n";
  vorn::writeAll(journal >= 0 ? journal : STDERR_FILENO, message);
  return 127;
}
