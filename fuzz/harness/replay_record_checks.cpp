/*
 * Splits an optional channel map off the text, reads the rest as a record, drives a player over an
 * emulated module in slot 0, then checks the module's state. A ReplayError while reading ends the
 * run quietly; a std::exception that escapes is reported as a failure. The clock moves only when
 * the loop sets it to the time advance returned, so the play does not follow real time.
 */
#include "harness/replay_record_checks.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/emu/module_model.hpp"
#include "zuksdk/replay.hpp"

namespace fuzzing {

namespace {

constexpr int kMaxSteps = 2000;

void play(const std::string &text, std::size_t size, const FailureHandler &failure) {
  using namespace zuksdk;
  std::vector<replay::ColumnChoice> map;
  std::string body = text;
  if (text.starts_with("map=")) {
    const std::size_t end = text.find('\n');
    try {
      // For "map=ab" and a newline, end is 6 and substr(4, 2) gives "ab". Without a newline npos
      // is passed on as the length, which takes the rest, and the body is empty.
      map = replay::parse_channel_map(text.substr(4, end == std::string::npos ? end : end - 4));
    } catch (const replay::ReplayError &) {
      return;
    }
    body = end == std::string::npos ? std::string() : text.substr(end + 1);
  }
  std::istringstream in(body);
  replay::Record record;
  try {
    record = replay::read_record(in, map);
  } catch (const replay::ReplayError &) {
    return;
  }
  auto clock = std::make_shared<emu::ManualClock>(emu::Nanoseconds(1000));
  auto module = std::make_shared<emu::MardenModule>(clock);
  Backplane::instance().install(0, module);
  {
    // The inner block ends the player and its target before the slot is emptied. The target is
    // declared first so that it outlives the player built on it.
    const auto target = replay::slot_target(Backplane::instance(), 0);
    std::optional<replay::Player> made;
    try {
      // The input's length picks the options: size 5 gives 3.5 and true, size 8 gives 1.0 and
      // false.
      made.emplace(record, replay::PlayOptions{size % 2 == 0 ? 1.0 : 3.5, (size & 4) != 0},
                   *target);
    } catch (const replay::ReplayError &) {
      // A loop over one row is refused; play the record once instead.
      made.emplace(record, replay::PlayOptions{}, *target);
    }
    replay::Player &player = *made;
    player.begin();
    for (int step = 0; step < kMaxSteps; ++step) {
      const auto next = player.advance();
      if (!next) break;
      clock->set(emu::Nanoseconds(*next));
    }
    player.finish();
  }
  if (const char *problem = emu::ModuleModel::check(module->state())) {
    failure(std::string("the play left the module out of its model's range: ") + problem);
  }
  Backplane::instance().install(0, nullptr);
}

}  // namespace

void RunReplayRecord(const std::uint8_t *data, std::size_t size, const FailureHandler &failure) {
  try {
    play(std::string(reinterpret_cast<const char *>(data), size), size, failure);
  } catch (const std::exception &error) {
    failure(std::string("thrown: ") + error.what());
  }
}

}  // namespace fuzzing
