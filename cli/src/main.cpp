// quillon-cli: command-line access to the encoder counter modules.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>
#include <iostream>
#include <optional>

#include "cli.hpp"
#include "json_stderr.hpp"
#include "quillon/command_line.hpp"

namespace {

// Ctrl-C (SIGINT), SIGTERM or SIGHUP (a closed terminal) ends a watch between
// two lines and a capture with its rows written. Once armed, the three signals
// are blocked and taken with sigtimedwait, so one that arrives while a line is
// being read or written is kept until the next wait.
class SignalStop final : public quillon::cli::StopSignal {
 public:
  SignalStop() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGHUP);
  }

  void arm() override { pthread_sigmask(SIG_BLOCK, &signals_, nullptr); }

  bool wait_until(std::chrono::steady_clock::time_point deadline) override {
    for (;;) {
      const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                                 std::chrono::steady_clock::duration::zero());
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec timeout{
          static_cast<time_t>(seconds.count()),
          static_cast<long>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
      const int taken = sigtimedwait(&signals_, nullptr, &timeout);
      if (taken > 0) {
        taken_ = taken;
        return true;
      }
      if (errno == EAGAIN) return false;
      // EINTR: another signal woke the wait; wait for the rest.
    }
  }

  std::string stop_name() const override {
    switch (taken_) {
      case SIGTERM:
        return "SIGTERM";
      case SIGHUP:
        return "SIGHUP";
      default:
        return "Ctrl-C (SIGINT)";
    }
  }

 private:
  sigset_t signals_;
  int taken_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
  // A closed pipe is a failed write, reported with exit code 1 and one line,
  // not a silent death by SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  SignalStop stop;
  // With JSON, what the libraries write on stderr becomes JSON as well.
  std::optional<quillon::cli::StderrRelay> relay;
  if (quillon::command_line::json_requested(args)) relay.emplace();
  return quillon::cli::run(args, std::cout, std::cerr, stop);
}
