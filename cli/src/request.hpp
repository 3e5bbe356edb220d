// What one quillon-cli invocation asks for, after every argument has been
// checked. Building a Request never calls the driver.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "output.hpp"
#include "quillon/change.hpp"
#include "quillon/profile.hpp"

namespace quillon::cli {

struct SlotsRequest {
  Format format = Format::Table;
};

// The slots of read, watch and config: one (--slot 2), a list (--slot 0,2)
// or every slot that holds a module (--slot all).
struct SlotChoice {
  std::vector<int> slots;     // in the order given; empty for all
  bool every_module = false;  // all
  // One slot named alone: its JSON is an object, not an array.
  bool single() const { return !every_module && slots.size() == 1; }
};

struct ReadRequest {
  SlotChoice slots;
  std::optional<int> channel;  // every channel when absent
  Format format = Format::Table;
  std::optional<LineTemplate> line;  // one line per channel (--template, --value)
};

struct WatchRequest {
  SlotChoice slots;
  std::optional<int> channel;
  std::chrono::milliseconds interval{100};
  std::optional<long long> count;                    // until stopped when absent
  std::optional<std::chrono::milliseconds> timeout;  // no limit when absent
  Format format = Format::Csv;
  std::optional<LineTemplate> line;  // one line per slot and channel
};

struct ConfigRequest {
  SlotChoice slots;
  std::optional<int> channel;
  Format format = Format::Table;
  std::optional<std::string> save;  // write the slot's profile to this file
};

// set, trigger and ext-signal: one change of the slot's settings, made with
// quillon::apply_change, then the settings shown (of one channel, or the
// slot's external signal alone).
struct ChangeRequest {
  int slot = 0;
  quillon::SlotChange change;
  std::optional<int> shown_channel;  // ext-signal shows no channel
  Format format = Format::Table;
};

// reset, clear-index and clear-next.
struct ChannelActionRequest {
  enum class Action { Reset, ClearIndex, ClearNext };
  Action action = Action::Reset;
  int slot = 0;
  std::optional<int> channel;
};

// apply: a profile file, read and checked whole before anything is sent;
// sent as the profile's change.
struct ApplyRequest {
  int slot = 0;
  std::string file;
  quillon::Profile profile;
  Format format = Format::Table;
};

struct VersionRequest {};

using Request = std::variant<SlotsRequest, ReadRequest, WatchRequest, ConfigRequest, ChangeRequest,
                             ChannelActionRequest, VersionRequest, ApplyRequest>;

// Text to print on stdout with exit code 0 (--help).
struct HelpText {
  std::string text;
};
// One line for stderr, exit code 2.
struct UsageError {
  std::string message;
};

// A command to run, and whether its notes are dropped (--quiet).
struct Command {
  Request request;
  bool quiet = false;
};

using ParseResult = std::variant<Command, HelpText, UsageError>;

// args excludes the program name.
ParseResult parse_arguments(const std::vector<std::string> &args);

}  // namespace quillon::cli
