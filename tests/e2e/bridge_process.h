// The bridges in the end-to-end tests: korva serve or korva pty run as a process of its own,
// its output gathered as it comes (so that it never blocks on a full pipe), waited on by what
// it prints; the clients are programs we did not write, each run with a time-out.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korva_tool_test.h"

namespace korva::e2e {

// Bound for anything a bridge test waits for (generous: sanitizer builds are slow).
inline constexpr auto kBridgeBound = std::chrono::seconds(120);

// The folder of the client scripts (beside this file).
inline std::string ClientScript(const std::string& name) {
  const std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/clients/" + name;
}

// A client program we did not write. Missing, the test fails (CI must run it), unless
// KORVA_ALLOW_MISSING_CLIENTS is set (then it is skipped).
#define KORVA_REQUIRE_CLIENT(path)                                                    \
  do {                                                                                \
    if (access((path), X_OK) != 0) {                                                  \
      if (std::getenv("KORVA_ALLOW_MISSING_CLIENTS") != nullptr) {                    \
        GTEST_SKIP() << (path) << " is not installed";                                \
      }                                                                               \
      FAIL() << (path) << " is not installed (scripts/install-deps installs it; set " \
             << "KORVA_ALLOW_MISSING_CLIENTS to skip)";                               \
    }                                                                                 \
  } while (0)

// pyserial (Debian's python3-serial) for /usr/bin/python3, required as a client is.
#define KORVA_REQUIRE_PYSERIAL()                                                             \
  do {                                                                                       \
    KORVA_REQUIRE_CLIENT("/usr/bin/python3");                                                \
    const Outcome probe = RunClient("/usr/bin/python3 -c 'import serial.rfc2217'");          \
    if (probe.exitCode != 0 && std::getenv("KORVA_ALLOW_MISSING_CLIENTS") != nullptr) {      \
      GTEST_SKIP() << "pyserial is not installed";                                           \
    }                                                                                        \
    ASSERT_EQ(probe.exitCode, 0) << "pyserial (Debian's python3-serial) is not installed:\n" \
                                 << probe.output;                                            \
  } while (0)

// A client run through the shell with a time-out (coreutils' timeout: the client is killed
// when it runs over). Output with stderr.
inline Outcome RunClient(const std::string& command) {
  return RunCommand("timeout -k 5 " + std::to_string(kBridgeBound.count()) + " " + command +
                    " 2>&1");
}

// korva with `arguments`, its stdout and stderr gathered by a thread of its own.
class BridgeProcess {
 public:
  explicit BridgeProcess(const std::vector<std::string>& arguments) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, STDIN_FILENO);
      std::vector<std::string> argv = {KorvaBinary()};
      argv.insert(argv.end(), arguments.begin(), arguments.end());
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    gatherer_ = std::thread([this, o = out[0], e = err[0]] { Gather(o, e); });
  }
  ~BridgeProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (gatherer_.joinable()) gatherer_.join();
  }
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The first line of stdout (where it listens, the slave's path); empty when none came.
  std::string FirstLine() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kBridgeBound,
                      [&] { return out_.find('\n') != std::string::npos || closed_; });
    const size_t end = out_.find('\n');
    return end == std::string::npos ? std::string() : out_.substr(0, end);
  }
  // Waits until stderr holds `text` `count` times (bounded).
  bool WaitErr(const std::string& text, size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBridgeBound, [&] { return Count(err_, text) >= count; });
  }
  // Waits until `text` is on stderr after the count-th occurrence of `anchor`.
  bool WaitErrAfter(const std::string& anchor, size_t count, const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBridgeBound, [&] {
      size_t at = std::string::npos;
      for (size_t n = 0; n < count; ++n) {
        at = err_.find(anchor, at == std::string::npos ? 0 : at + 1);
        if (at == std::string::npos) return false;
      }
      return err_.find(text, at + anchor.size()) != std::string::npos;
    });
  }
  size_t CountErr(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Count(err_, text);
  }
  std::string err() {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
  }
  // SIGINT, then the exit status (bounded; -1 when it did not end or was killed).
  int Interrupt() {
    if (pid_ > 0 && !exited_) kill(pid_, SIGINT);
    return Wait();
  }
  // The exit status once it ends by itself (bounded; -1 when it did not).
  int Wait() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!changed_.wait_for(lock, kBridgeBound, [&] { return closed_; })) return -1;
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static size_t Count(const std::string& in, const std::string& text) {
    size_t n = 0;
    for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++n;
    return n;
  }
  // Reads both pipes until both have closed (the process has ended).
  void Gather(int out, int err) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) continue;
      for (pollfd& fd : fds) {
        if (fd.fd < 0 || fd.revents == 0) continue;
        char buffer[4096];
        const ssize_t n = read(fd.fd, buffer, sizeof(buffer));
        std::lock_guard<std::mutex> lock(mutex_);
        if (n <= 0) {
          close(fd.fd);
          fd.fd = -1;
          --open;
        } else {
          (fd.fd == out ? out_ : err_).append(buffer, static_cast<size_t>(n));
        }
        changed_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  std::thread gatherer_;
  std::mutex mutex_;  // guards the output and closed_
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool closed_ = false;
};

}  // namespace korva::e2e
