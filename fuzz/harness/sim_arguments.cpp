// quillon-sim's parser is internal to its one source file: that file is
// compiled here as part of this one, its main() renamed, so that the checks
// call the parser the tool runs.
#define main quillon_sim_main
#include "../../backplane/sim/quillon_sim.cpp"  // NOLINT(bugprone-suspicious-include)
#undef main

#include "harness/tool_arguments_checks.hpp"

namespace fuzzing {

namespace {

std::string range_problem(const char *what, long long value, long long min, long long max) {
  if (value >= min && value <= max) return "";
  return std::string(what) + " " + std::to_string(value) + " outside " + std::to_string(min) +
         " to " + std::to_string(max);
}

// Checks that a command the parser accepted carries values within limits, looking only at the
// fields its kind uses. The limits are mostly the constants that come in with the parser's own
// source, so a limit changed there moves this check with it.
std::string command_problem(const Command &c) {
  using Kind = Command::Kind;
  std::string problem;
  // Keeps the first problem: once one is noted, later calls do nothing.
  const auto check = [&problem](const char *what, long long value, long long min, long long max) {
    if (problem.empty()) problem = range_problem(what, value, min, max);
  };
  switch (c.kind) {
    case Kind::Status:
    case Kind::PopulateDefault:
    case Kind::ResetAll:
      break;
    case Kind::Populate:
      check("slot", c.slot, kSlot.min, kSlot.max);
      check("firmware", c.firmware, kFirmware.min, kFirmware.max);
      break;
    case Kind::Reset:
    case Kind::Unplug:
    case Kind::Plug:
      check("slot", c.slot, kSlot.min, kSlot.max);
      break;
    case Kind::Speed:
      check("cps", c.cps, kCps.min, kCps.max);
      // A speed command names a slot and a channel as well, so it goes on into the checks for
      // Index.
      [[fallthrough]];
    case Kind::Index:
      check("slot", c.slot, kSlot.min, kSlot.max);
      check("channel", c.channel, kChannel.min, kChannel.max);
      break;
    case Kind::Trigger:
      check("slot", c.slot, kSlot.min, kSlot.max);
      // For a trigger the channel field carries the input number, so kInput bounds it instead of
      // kChannel.
      check("input", c.channel, kInput.min, kInput.max);
      break;
    case Kind::Play:
      check("slot", c.slot, kSlot.min, kSlot.max);
      if (c.file.empty()) problem = "play without a file";
      // Written as a negated test so that NaN, for which both comparisons are false, is reported
      // too.
      if (!(c.speed >= 0.001 && c.speed <= 1000)) problem = "play speed out of range";
      break;
  }
  return problem;
}

}  // namespace

// Gives an empty string in three cases: a command within its limits, a help or version text that
// is not empty, and a UsageError with a one-line message.
std::string SimArgumentsProblem(const std::vector<std::string> &args) {
  try {
    const Parsed parsed = parse(args);
    if (!parsed.command) return parsed.text.empty() ? "empty help or version text" : "";
    return command_problem(*parsed.command);
  } catch (const UsageError &bad) {
    if (bad.message.empty() || bad.message.find('\n') != std::string::npos) {
      return "a usage error that is not one line: \"" + bad.message + "\"";
    }
    return "";
  } catch (const std::exception &error) {
    return std::string("quillon-sim's parser threw: ") + error.what();
  }
}

}  // namespace fuzzing
