// A Sparkplug B edge node in a process of its own, for the tests of what a
// stop and a kill leave at the broker: group plant1, node line4, a Marden
// in slot 0 of the private backplane, a reading every 50 ms. Argument: the
// broker's port on 127.0.0.1. SIGTERM or SIGINT stops it cleanly.
#include <signal.h>

#include <cstdlib>
#include <string>

#include "sparkplug_harness.hpp"
#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/marden_module.hpp"

int main(int argc, char **argv) {
  using namespace quillon::agent::sparkplug::test;
  if (argc != 2) return 2;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  auto clock = std::make_shared<zuksdk::emu::ManualClock>();
  zuksdk::Backplane::instance().clear();
  zuksdk::Backplane::instance().install(0, std::make_shared<zuksdk::emu::MardenModule>(clock));
  {
    Feeder feeder(test_settings(std::atoi(argv[1])), {0});
    feeder.start();
    const timespec tick{0, 50'000'000};
    while (sigtimedwait(&signals, nullptr, &tick) < 0) feeder.cycle();
  }  // stops the node: NDEATH, then a clean disconnect
  return 0;
}
