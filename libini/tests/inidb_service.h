// Runs the stand-in inidb service on a socket in a fresh temporary directory, with a root
// directory of its own under which the tests write their files.
#pragma once

#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <ini_config.h>

class InidbService {
 public:
  InidbService() {
    char tmpl[] = "/tmp/libini-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    root_ = dir_ / "root";
    std::filesystem::create_directories(root_);
    socket_ = (dir_ / "inidb.sock").string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // The service goes with the test, even when the test dies abnormally.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::execl(INIDB_BINARY, INIDB_BINARY, "--socket", socket_.c_str(), "--root", root_.c_str(),
              static_cast<char *>(nullptr));
      ::_exit(127);
    }
    try {
      waitUntilListening();
    } catch (...) {
      stop();
      throw;
    }
  }
  ~InidbService() { stop(); }
  InidbService(const InidbService &) = delete;
  InidbService &operator=(const InidbService &) = delete;

  const std::string &socket() const { return socket_; }

  // Writes a file under the service's root; `path` is the path clients name.
  void writeFile(const std::string &path, const std::string &text) const {
    std::filesystem::path real = root_ / std::filesystem::path(path).relative_path();
    std::filesystem::create_directories(real.parent_path());
    std::ofstream(real, std::ios::binary) << text;
  }
  std::string readFile(const std::string &path) const {
    std::ifstream in(root_ / std::filesystem::path(path).relative_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The file the process loaded the client library from.
  static std::string libraryFile() {
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void *>(&CreateIniConfigInstance), &info) || !info.dli_fname)
      return "";
    return std::filesystem::canonical(info.dli_fname).string();
  }

 private:
  void stop() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void waitUntilListening() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      socket_.copy(addr.sun_path, sizeof addr.sun_path - 1);
      bool up = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return;
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) throw std::runtime_error("inidb exited");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("inidb did not start listening");
  }

  std::filesystem::path dir_, root_;
  std::string socket_;
  pid_t pid_ = -1;
};
