// inidb: serves INI files to the configuration client library over a Unix socket.
//
//   inidb [--socket PATH] [--root DIR]               run the service
//   inidb [--socket PATH] --set-variable NAME VALUE  as an administrator, send the
//                                                    set-variable notification to every
//                                                    connection of the running service
#include <ini_config.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "inidb/server.h"
#include "pruvo/wire.h"
#include "unique_fd.h"
#include "wennet/socket.h"

namespace {

constexpr char kUsage[] =
    "usage: inidb [--socket PATH] [--root DIR]\n"
    "       inidb [--socket PATH] --set-variable NAME VALUE\n"
    "  --socket PATH   the service's Unix socket (default /var/run/inidb.sock)\n"
    "  --root DIR      directory under which clients' file paths are resolved (default /)\n"
    "  --set-variable NAME VALUE\n"
    "                  send NAME=VALUE to every connection of the running service\n";

// Sends one request, waits for one reply and returns the exit status: 0 if the service accepted, 1
// for a failed connection, a missing answer or a refusal. This connection opens no file, so the
// service does not send it the notification, and the first frame back is the reply.
int SetVariable(const std::string &socket_path, const std::string &name, const std::string &value) {
  vorn::Result<vorn::UniqueFd> fd = vorn::wennet::ConnectUnix(socket_path);
  if (!fd) {
    std::fprintf(stderr, "inidb: cannot connect to %s: %s\n", socket_path.c_str(),
                 fd.error().message().c_str());
    return 1;
  }
  vorn::pruvo::Writer w(vorn::pruvo::Msg::SetVariable, 1);
  w.str(name).str(value);
  vorn::Result<std::string> body;
  // Stays -1 if sending, reading or decoding fails, or if the frame is not a reply. The codes the
  // service sends are not negative, so -1 can stand for no answer.
  int code = -1;
  if (vorn::wennet::SendFrame(fd->get(), std::move(w)) &&
      (body = vorn::wennet::ReadFrame(fd->get(), vorn::pruvo::kMaxReplyBody))) {
    // Only the code is read; the version that follows it in the reply is of no use here.
    try {
      vorn::pruvo::Reader r(*body);
      if (r.type() == vorn::pruvo::Msg::Reply) code = r.i32();
    } catch (const vorn::pruvo::DecodeError &) {
    }
  }
  if (code == QEL_SUCCESS) return 0;
  if (code < 0)
    std::fprintf(stderr, "inidb: no answer from the service on %s\n", socket_path.c_str());
  else
    std::fprintf(stderr, "inidb: the service refused set-variable (code %d)\n", code);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  std::string socket_path = "/var/run/inidb.sock";
  std::string root = "/";
  bool set_variable = false;
  std::string name, value;
  // An option without its values fails its bounds check and ends up as a bad argument:
  // "--set-variable NAME" alone gives exit status 2.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--socket" && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (a == "--set-variable" && i + 2 < argc) {
      set_variable = true;
      name = argv[++i];
      value = argv[++i];
    } else {
      std::fprintf(stderr, "inidb: bad argument \"%s\"\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  // Decided before the root is looked at, so --root has no effect in this mode.
  if (set_variable) return SetVariable(socket_path, name, value);

  char real[PATH_MAX];
  struct stat st;
  // The order matters: stat may look at real only after realpath has filled it. The server gets
  // this resolved absolute path, free of symbolic links.
  if (!::realpath(root.c_str(), real) || ::stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "inidb: root %s is not a directory\n", root.c_str());
    return 2;
  }
  vorn::inidb::Server server(socket_path, real);
  return server.Run();
}
