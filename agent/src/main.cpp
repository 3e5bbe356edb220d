// quillon-agent: the encoder counter modules of this controller on an MQTT
// broker. SIGTERM or SIGINT publishes `offline` and disconnects cleanly;
// SIGHUP reads the options (the config and password files) again.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "agent.hpp"

namespace {

std::string host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "controller";
  return name;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace quillon::agent;
  const std::vector<std::string> args(argv + 1, argv + argc);
  // A closed pipe or a full disk is a failed write, reported with exit code 1
  // and one line, not a silent death by SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  const ParseResult parsed = parse_options(args, host_name());
  const auto written = [](const std::string &text) {
    errno = 0;
    std::cout << text << std::flush;
    if (std::cout) return kExitOk;
    const int error = errno;
    std::cerr << "quillon-agent: error: writing standard output failed"
              << (error != 0 ? ": " + std::generic_category().message(error) : std::string())
              << '\n';
    return kExitFailure;
  };
  if (const auto *help = std::get_if<HelpText>(&parsed)) return written(help->text);
  if (const auto *version = std::get_if<VersionText>(&parsed)) return written(version->text);
  if (const auto *usage = std::get_if<UsageError>(&parsed)) {
    std::cerr << "quillon-agent: error: " << usage->message << '\n';
    return kExitUsage;
  }

  // The signals are taken by one thread with sigwait; every other thread
  // (the reader, the network thread) is started with them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::mutex log_mutex;
  const auto log = [&log_mutex](const std::string &line) {
    const std::lock_guard lock(log_mutex);
    std::cerr << "quillon-agent: " << line << std::endl;
  };
  RealPacer pacer;
  Agent agent(std::get<Options>(parsed), pacer, log);
  std::atomic<bool> done{false};
  std::thread waiter([&agent, &signals, &log, &done, &args] {
    const timespec tick{0, 200'000'000};
    while (!done) {
      const int taken = sigtimedwait(&signals, nullptr, &tick);
      if (taken == SIGTERM || taken == SIGINT) {
        log(taken == SIGTERM ? "SIGTERM: stopping" : "SIGINT: stopping");
        agent.stop();
        return;
      }
      if (taken == SIGHUP) {
        log("SIGHUP: reading the options, the config and the password file again");
        ParseResult fresh = parse_options(args, host_name());
        if (auto *usage = std::get_if<UsageError>(&fresh)) {
          log("reload refused, the options stay as they were: " + usage->message);
        } else if (auto *options = std::get_if<Options>(&fresh)) {
          agent.reload(std::move(*options));
        }
      }
    }
  });
  const int code = agent.run();
  done = true;
  waiter.join();
  return code;
}
