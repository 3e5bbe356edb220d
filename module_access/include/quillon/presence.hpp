// Notices that the module in an opened slot stopped answering, was
// replaced or was powered up, through the driver's public functions and
// without zuk_Vorell_Init (which writes registers on a Marden). Cheap enough
// for every cycle of a live view: one bus read on a Vorell, five on a
// Marden, no write, no lock held between them.
//
// What it reads, against what the slot held when it was opened:
//   - the firmware level (zuk_Vorell_GetFirmwareVersion: register 82 on a
//     Marden, 16 on a Vorell). An empty slot reads 0xFF, so a level of 0xFF
//     where the module had another one means that no module answers; any
//     other change of level means that another module sits there (another
//     generation reads its own register at that offset).
//   - on a Marden, channel 0's filter register (zuk_Vorell_GetLowPassFilter),
//     which on a Marden always holds one of the nine filter codes: no code
//     there means that no Marden answers, even for a firmware level of 0xFF.
//   - on a Marden, whether it is still set up (zuk_DetectModule: its setup
//     register, which opening sets and power-up clears): a Marden that is no
//     longer set up has been powered up since it was opened, by a power
//     cycle or by being unplugged and plugged in again, and holds its
//     power-up settings.
//
// What it cannot notice (docs/module-presence.md has the details):
//   - a Vorell power-cycled, or swapped for one of the same firmware level:
//     no register of a Vorell keeps a trace of its setup, and it answers
//     like the one before, with its settings back at their power-up values;
//   - a Marden swapped for another set-up Marden of the same firmware level;
//   - a Vorell replaced by a Marden whose channel-0 filter code equals the
//     Vorell's firmware level (firmware 0x04 and filter level 3 both read
//     0x04; likewise 0x00, 0x01, 0x02, 0x08, 0x10, 0x20, 0x40, 0x80);
//   - a Marden replaced by a Vorell whose register 82 reads the Marden's
//     firmware level and whose firmware level is a filter code;
//   - a Vorell of firmware level 0xFF that leaves: it read like an empty slot
//     from the start;
//   - a change that is undone between two checks, and a bus that keeps
//     answering with the module's values after the module is gone.
#pragma once

#include <stdexcept>
#include <string>

#include "quillon/module.hpp"

namespace quillon {

class PresenceCheck {
 public:
  enum class State {
    Present,       // answers as the module that was opened
    NotAnswering,  // reads like an empty slot
    Replaced,      // answers, but not as the module that was opened
    // Answers as the module that was opened, but has been powered up since
    // (a Marden whose setup was lost): every setting is back at its power-up
    // value. Opening the slot again sets it up and makes it Present.
    PoweredUp,
  };
  struct Result {
    State state = State::Present;
    // One line for the operator naming the slot and what was read; empty
    // while the module is present.
    std::string reason;
  };

  // The slot as open_slot or attach_slot found it.
  explicit PresenceCheck(const SlotInfo &opened) : opened_(opened) {}

  Result check() const;
  // check(), throwing ModuleGone when the module is not the one opened or
  // was powered up: the call every program makes before each command on an
  // opened slot.
  void require() const;
  const SlotInfo &opened() const { return opened_; }

 private:
  SlotInfo opened_;
};

// The module of an opened slot stopped answering, was replaced or was
// powered up; what() is the check's reason line.
class ModuleGone : public std::runtime_error {
 public:
  ModuleGone(const SlotInfo &opened, PresenceCheck::State state, const std::string &reason)
      : std::runtime_error(reason), opened_(opened), state_(state) {}
  const SlotInfo &opened() const { return opened_; }
  PresenceCheck::State state() const { return state_; }

 private:
  SlotInfo opened_;
  PresenceCheck::State state_;
};

}  // namespace quillon
