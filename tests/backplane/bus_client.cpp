// A program on the bus, for the shared-backplane tests: it reaches the
// modules through the three service functions only, on whatever backplane
// QUILLON_BACKPLANE gives it, like any program that loads the service.
//
//   bus_client read SLOT REG            prints the register's value
//   bus_client write SLOT REG VALUE
//   bus_client traffic SLOT COUNT       COUNT rounds of latch-and-read and
//                                       register writes; prints "running"
//                                       after the first; exit 3 if the module
//                                       ever stops identifying itself
//   bus_client install                  tries to install a test device;
//                                       prints "refused: <reason>" if refused
//   bus_client usable                   prints "usable", or the reason the
//                                       backplane cannot be used and exit 1
//   bus_client damage SLOT              prints the slot's damage line, if any
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "zuksdk/backplane.hpp"
#include "zuksdk/scripted_register_file.hpp"
#include "zuksdk_uwp.h"

namespace {
unsigned address(int slot, int reg) {
  return static_cast<unsigned>(_zuk_get_slot_offset(static_cast<unsigned char>(slot)) + reg);
}
int number(const char *text) {
  return static_cast<int>(std::strtol(text, nullptr, 0));
}

int traffic(int slot, long rounds) {
  for (long round = 0; round < rounds; ++round) {
    for (int ch = 0; ch < 3; ++ch) {
      _zuk_outp(address(slot, ch * 5 + 2), 0);  // latch
      for (int byte = 5; byte >= 2; --byte) (void)_zuk_inp(address(slot, ch * 5 + byte));
      // A preset register of a Marden, written with a recognisable value.
      _zuk_outp(address(slot, 20 + ch * 4), static_cast<unsigned char>(round));
    }
    if (_zuk_inp(address(slot, 0)) != 0x32) {
      std::fprintf(stderr, "module stopped answering in round %ld\n", round);
      return 3;
    }
    if (round == 0) {
      std::puts("running");
      std::fflush(stdout);
    }
  }
  return 0;
}
}  // namespace

int main(int argc, char **argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "read" && argc == 4) {
    std::printf("%d\n", _zuk_inp(address(number(argv[2]), number(argv[3]))));
    return 0;
  }
  if (command == "write" && argc == 5) {
    _zuk_outp(address(number(argv[2]), number(argv[3])),
              static_cast<unsigned char>(number(argv[4])));
    return 0;
  }
  if (command == "traffic" && argc == 4)
    return traffic(number(argv[2]), std::strtol(argv[3], nullptr, 0));
  if (command == "install" && argc == 2) {
    try {
      zuksdk::Backplane::instance().install(0, std::make_shared<zuksdk::ScriptedRegisterFile>());
      std::puts("installed");
    } catch (const std::exception &error) {
      std::printf("refused: %s\n", error.what());
    }
    return 0;
  }
  if (command == "usable" && argc == 2) {
    try {
      zuksdk::Backplane::instance().require_usable();
      std::puts("usable");
      return 0;
    } catch (const zuksdk::BackplaneUnusable &error) {
      std::printf("%s\n", error.what());
      return 1;
    }
  }
  if (command == "damage" && argc == 3) {
    std::printf("%s\n", zuksdk::Backplane::instance().slot_damage(number(argv[2])).c_str());
    return 0;
  }
  std::fputs("usage: bus_client read|write|traffic|install|usable|damage ...\n", stderr);
  return 2;
}
