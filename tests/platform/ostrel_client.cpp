// A line-driven client of the client library, for the black-box tests of the stand-in
// service: one tab-separated command per line on stdin, one answer line per command on
// stdout, and a "note ..." line for every notification, tagged with the thread it came on
// ("main" for the thread reading commands, "lib" for any other).
#include <ini_config.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex out_mu;
std::thread::id main_thread;
std::vector<std::string> names;

void Emit(const std::string &line) {
  std::lock_guard lk(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

const char *Where() { return std::this_thread::get_id() == main_thread ? "main" : "lib"; }

void OnPut(INI_HANDLE h, const char *s, const char *e, const char *v) {
  Emit("note put " + std::to_string(h) + "\t" + s + "\t" + e + "\t" + v + "\t" + Where());
}
void OnSetVariable(INI_HANDLE h, const char *n, const char *v) {
  Emit("note setvar " + std::to_string(h) + "\t" + n + "\t" + v + "\t" + Where());
}
void OnTransaction(INI_HANDLE h, int start) {
  Emit("note transaction " + std::to_string(h) + "\t" + std::to_string(start) + "\t" + Where());
}
void OnError(INI_HANDLE h, int code, const char *text) {
  Emit("note error " + std::to_string(h) + "\t" + std::to_string(code) + "\t" + text + "\t" +
       Where());
}
void OnName(INI_HANDLE, const char *name) { names.push_back(name); }

std::vector<std::string> Split(const std::string &line) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(line);
  while (std::getline(in, part, '\t')) out.push_back(part);
  if (!line.empty() && line.back() == '\t') out.push_back("");
  return out;
}

std::string Joined(int code) {
  std::string s = std::to_string(code);
  for (const auto &n : names) s += "\t" + n;
  names.clear();
  return s;
}

}  // namespace

int main() {
  main_thread = std::this_thread::get_id();
  std::string line;
  while (std::getline(std::cin, line)) {
    auto a = Split(line);
    if (a.empty()) continue;
    const std::string &cmd = a[0];
    auto h = [&] { return std::stoi(a.at(1)); };
    if (cmd == "open") {
      IniConfigResult_t code = QEL_BAD_PARAM;
      INI_HANDLE handle =
          CreateIniConfigInstance(a.at(1).c_str(), a.at(2).c_str(), std::stoi(a.at(3)), OnPut,
                                  OnSetVariable, OnTransaction, OnError, &code);
      Emit("open " + std::to_string(code) + " " + std::to_string(handle));
    } else if (cmd == "put") {
      Emit("put " + std::to_string(IniConfigPutString(h(), a.at(2).c_str(), a.at(3).c_str(),
                                                      a.at(4).c_str())));
    } else if (cmd == "get" || cmd == "raw") {
      auto fn = cmd == "get" ? IniConfigGetString : IniConfigGetStringRaw;
      const char *v = fn(h(), a.at(2).c_str(), a.at(3).c_str(), a.at(4).c_str());
      Emit(cmd + " " + (v ? v : "(null)"));
      IniConfigFreeStrings(h());
    } else if (cmd == "flush") {
      Emit("flush " + std::to_string(FlushIniConfig(h())));
    } else if (cmd == "destroy") {
      Emit("destroy " + std::to_string(DestroyIniConfigInstance(h())));
    } else if (cmd == "sections") {
      int code = IniConfigGetSectionNames(h(), OnName);
      Emit("sections " + Joined(code));
    } else if (cmd == "entries") {
      int code = IniConfigGetEntryNames(h(), OnName, a.at(2).c_str());
      Emit("entries " + Joined(code));
    } else if (cmd == "storm") {
      // put + flush in a loop: each flush writes k=i and a pad of the same letter, so a
      // torn file would show a pad that does not match its k.
      int n = std::stoi(a.at(2)), pad = std::stoi(a.at(3));
      int i = 0, code = QEL_SUCCESS;
      for (; i < n && code == QEL_SUCCESS; ++i) {
        code = IniConfigPutInt(h(), "storm", "k", i);
        if (code == QEL_SUCCESS)
          code = IniConfigPutString(
              h(), "storm", "pad",
              std::string(static_cast<std::size_t>(pad), char('a' + i % 26)).c_str());
        if (code == QEL_SUCCESS) code = FlushIniConfig(h());
      }
      Emit("storm " + std::to_string(i) + " " + std::to_string(code));
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(a.at(1))));
      Emit("slept");
    } else {
      Emit("unknown command " + cmd);
    }
  }
  return 0;
}
