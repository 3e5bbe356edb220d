// A replay record is outside input: any bytes are read as one, and a
// record that reads is played on a module of a private backplane, on a
// manual clock, for a bounded number of steps. A record must be refused
// with ReplayError or played; nothing else may happen.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/replay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace zuksdk;
  const std::string text(reinterpret_cast<const char *>(data), size);
  // The first line may name a channel map, as --channels does.
  std::vector<replay::ColumnChoice> map;
  std::string body = text;
  if (text.starts_with("map=")) {
    const std::size_t end = text.find('\n');
    try {
      map = replay::parse_channel_map(text.substr(4, end == std::string::npos ? end : end - 4));
    } catch (const replay::ReplayError &) {
      return 0;
    }
    body = end == std::string::npos ? std::string() : text.substr(end + 1);
  }
  std::istringstream in(body);
  replay::Record record;
  try {
    record = replay::read_record(in, map);
  } catch (const replay::ReplayError &) {
    return 0;
  }
  auto clock = std::make_shared<emu::ManualClock>(emu::Nanoseconds(1000));
  auto module = std::make_shared<emu::MardenModule>(clock);
  Backplane::instance().install(0, module);
  {
    const auto target = replay::slot_target(Backplane::instance(), 0);
    std::optional<replay::Player> made;
    try {
      made.emplace(record, replay::PlayOptions{size % 2 == 0 ? 1.0 : 3.5, (size & 4) != 0},
                   *target);
    } catch (const replay::ReplayError &) {
      // A loop over one row is refused; play the record once instead.
      made.emplace(record, replay::PlayOptions{}, *target);
    }
    replay::Player &player = *made;
    player.begin();
    for (int step = 0; step < 2000; ++step) {
      const auto next = player.advance();
      if (!next) break;
      clock->set(emu::Nanoseconds(*next));
    }
    player.finish();
  }
  if (emu::ModuleModel::check(module->state()) != nullptr) {
    std::fprintf(stderr, "the play left the module out of its model's range\n");
    std::abort();
  }
  Backplane::instance().install(0, nullptr);
  return 0;
}
