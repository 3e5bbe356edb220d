/*
 * Tells whether the module that was opened still answers in its slot, by comparing fresh driver
 * reads with the SlotInfo in opened_. The tests run from the firmware level to the Marden's filter
 * register to its set-up state, and the first that fails decides the state and the reason.
 * require() turns any state but Present into a ModuleGone exception.
 */
#include "quillon/presence.hpp"

#include "zuk_Vorell_UWP_x64.h"

namespace quillon {

namespace {
// What a read of an empty slot gives.
constexpr int kEmptyBus = 0xFF;
}  // namespace

PresenceCheck::Result PresenceCheck::check() const {
  const int slot = opened_.slot;
  const std::string where = "slot " + std::to_string(slot) + ": ";
  const std::string module = std::string("the ") + generation_name(opened_.generation);
  const short firmware = zuk_Vorell_GetFirmwareVersion(slot);
  // A negative value is a result code, not a level. It must be caught before the comparison below,
  // or a refusal would be reported as a replaced module.
  if (firmware < 0) {
    return {State::NotAnswering, where + "zuk_Vorell_GetFirmwareVersion(slot " +
                                     std::to_string(slot) + ") returned " + result_name(firmware) +
                                     " (" + std::to_string(firmware) + ")"};
  }
  if (firmware != opened_.firmware) {
    // Reading 0xFF means an empty slot only where the opened module had another level; if it had
    // 0xFF itself, the filter test below has to tell.
    if (firmware == kEmptyBus) {
      return {State::NotAnswering, where + "no module answers: the firmware level reads " +
                                       firmware_text(firmware) + ", as an empty slot does (" +
                                       module + " had " + firmware_text(opened_.firmware) + ")"};
    }
    return {State::Replaced, where + "another module answers: the firmware level reads " +
                                 firmware_text(firmware) + " where " + module + " had " +
                                 firmware_text(opened_.firmware)};
  }
  // A Vorell gets no further test: the same firmware level is enough for it to count as present.
  if (opened_.generation == Generation::Marden) {
    // The driver leaves the level alone when the register holds no filter code.
    int level = -1;
    if (zuk_Vorell_GetLowPassFilter(slot, 0, &level) != ZUK_OK || level < 0) {
      // The level equals the opened one here, so this holds only for a Marden opened with level
      // 0xFF.
      if (firmware == kEmptyBus) {
        return {State::NotAnswering,
                where +
                    "no module answers: the firmware level and channel 0's filter read as "
                    "an empty slot does"};
      }
      return {State::Replaced,
              where + "no Marden answers: channel 0's filter register holds no filter level"};
    }
    // Opening set the module up; power-up clears that.
    int set_up = 0;
    // The call reports through set_up as well as its result: below zero is a Vorell, zero a module
    // not set up, above zero one still set up.
    const int code = zuk_DetectModule(slot, &set_up);
    if (code != ZUK_OK) {
      return {State::NotAnswering, where + "zuk_DetectModule(slot " + std::to_string(slot) +
                                       ") returned " + result_name(code) + " (" +
                                       std::to_string(code) + ")"};
    }
    if (set_up < 0) {
      return {State::Replaced,
              where + "another module answers: a Vorell, where " + module + " was"};
    }
    if (set_up == 0) {
      return {State::PoweredUp, where + module +
                                    " was powered up since it was opened: it is no longer set "
                                    "up, and its settings are back at their power-up values"};
    }
  }
  return {};
}

}  // namespace quillon

namespace quillon {

void PresenceCheck::require() const {
  const Result result = check();
  if (result.state != State::Present) throw ModuleGone(opened_, result.state, result.reason);
}

}  // namespace quillon
