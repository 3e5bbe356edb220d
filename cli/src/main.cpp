// quillon-cli: command-line access to the encoder counter modules.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>
#include <iostream>

#include "cli.hpp"

namespace {

// Ctrl-C (SIGINT) or SIGTERM ends a watch between two lines. Once armed, the
// two signals are blocked and taken with sigtimedwait, so one that arrives
// while a line is being read or written is kept until the next wait.
class SignalStop final : public quillon::cli::StopSignal {
 public:
  SignalStop() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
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
      if (sigtimedwait(&signals_, nullptr, &timeout) > 0) return true;
      if (errno == EAGAIN) return false;
      // EINTR: another signal woke the wait; wait for the rest.
    }
  }

 private:
  sigset_t signals_;
};

}  // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  SignalStop stop;
  return quillon::cli::run(args, std::cout, std::cerr, stop);
}
