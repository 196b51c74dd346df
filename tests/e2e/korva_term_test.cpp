// korva term driven through a pseudo-terminal, as a person at a keyboard: the terminal goes
// raw, AT commands typed go through the driver to the simulated modem and its answers come
// back, Ctrl-T shows the lines, a call carries data, Ctrl-] quits with exit status 0.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "korva_tool_test.h"

namespace korva::e2e {
namespace {

constexpr auto kBound = std::chrono::seconds(30);

// A program on the far side of a pseudo-terminal: type into it, expect its output.
class PtySession {
 public:
  explicit PtySession(const std::vector<std::string>& argv) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~PtySession() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0 && master_ >= 0; }

  void Type(std::string_view keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Reads until `text` has appeared after what earlier Expects consumed (bounded).
  bool Expect(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      const size_t at = output_.find(text, consumed_);
      if (at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd = {master_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(master_, buffer, sizeof(buffer));
      if (n <= 0) return false;  // the program closed the terminal
      output_.append(buffer, static_cast<size_t>(n));
    }
  }
  // Waits (bounded) for the program to exit; its exit status, or -1.
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      // Drain the terminal so that the program never blocks writing to it.
      pollfd fd = {master_, POLLIN, 0};
      if (poll(&fd, 1, 50) > 0) {
        char buffer[4096];
        const ssize_t n = read(master_, buffer, sizeof(buffer));
        if (n > 0) output_.append(buffer, static_cast<size_t>(n));
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return -1;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  std::string output_;
  size_t consumed_ = 0;
};

TEST(KorvaTerm, ExchangesAtCommandsWithTheSimulatedModemThroughThePort) {
  PtySession term({KorvaBinary(), "term"});
  ASSERT_TRUE(term.started());
  SCOPED_TRACE(term.output());
  ASSERT_TRUE(term.Expect("Ctrl-] quits")) << term.output();
  // Raw mode: keys go as typed, Enter is a carriage return; the modem echoes and answers.
  term.Type("AT\r");
  EXPECT_TRUE(term.Expect("AT\r\r\nOK\r\n")) << term.output();  // exactly as the modem sent it
  term.Type("ATE0\r");
  EXPECT_TRUE(term.Expect("OK")) << term.output();
  term.Type("ATI\r");
  EXPECT_TRUE(term.Expect("korva simulated AT modem")) << term.output();
  term.Type("\x14");  // Ctrl-T: lines and statistics
  EXPECT_TRUE(term.Expect("[korva] COM5 lines: CTS DSR;")) << term.output();
  term.Type("ATD5550100\r");
  EXPECT_TRUE(term.Expect("CONNECT 57600")) << term.output();
  term.Type("\x14");
  EXPECT_TRUE(term.Expect("lines: CTS DSR DCD;")) << term.output();
  term.Type("hello, far end");  // online: the remote party echoes
  EXPECT_TRUE(term.Expect("hello, far end")) << term.output();
  term.Type("\x1d");  // Ctrl-]
  EXPECT_TRUE(term.Expect("closed COM5")) << term.output();
  EXPECT_EQ(term.Wait(), 0) << term.output();
}

TEST(KorvaTerm, ReadsPlainLinesWhenInputIsNotATerminal) {
  const Outcome run =
      RunCommand("printf 'ATI\\nAT&F\\n~s\\n~.\\n' | '" + KorvaBinary() + "' term --modem at 2>&1");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  for (const char* text :
       {"korva simulated AT modem", "OK", "[korva] COM5 lines: CTS DSR;", "closed COM5"}) {
    EXPECT_NE(run.output.find(text), std::string::npos) << text << " in\n" << run.output;
  }
}

TEST(KorvaTerm, LoopbackPlugReturnsWhatIsTyped) {
  PtySession term({KorvaBinary(), "term", "--modem", "loopback"});
  ASSERT_TRUE(term.started());
  ASSERT_TRUE(term.Expect("loopback plug")) << term.output();
  term.Type("ping 1 2 3");
  EXPECT_TRUE(term.Expect("ping 1 2 3")) << term.output();
  term.Type("\x1d");
  EXPECT_EQ(term.Wait(), 0) << term.output();
}

}  // namespace
}  // namespace korva::e2e
