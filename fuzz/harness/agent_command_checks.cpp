/*
 * Turns one fuzz input into an MQTT command, hands it to an agent over emulated modules, and
 * judges the outcome by the agent's own counters and by the register writes. run() splits the
 * input into the command's fields, builds rack, options and agent, and lets AgentCommandProbe open
 * the slots before the single command is handled. A refused command only has to have written
 * nothing. One that was done must pass the checks on slot, topic and flags, and then those on the
 * state of the modules.
 */
#include "harness/agent_command_checks.hpp"

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent.hpp"
#include "commands.hpp"
#include "harness/module_checks.hpp"
#include "link.hpp"

namespace fuzzing {

// Opens the served slots and makes the link as Agent::run() does (the link
// is never started: replies stay queued), and hands a command to the
// agent's handler as process_commands() does.
struct AgentCommandProbe {
  static void open(quillon::agent::Agent &agent) {
    for (const int number : *agent.options_.slots) {
      agent.slots_.push_back(quillon::agent::Agent::Slot{
          number, quillon::agent::open_module(number), std::nullopt, {}});
    }
    // The callback for incoming commands is empty because handle() gets the command directly, not
    // through the link.
    agent.link_ = std::make_unique<quillon::agent::Link>(
        agent.link_settings(), [](const quillon::agent::IncomingCommand &) {}, agent.log_);
  }
  static void handle(quillon::agent::Agent &agent, const quillon::agent::IncomingCommand &command) {
    agent.handle(command);
  }
};

namespace {

constexpr int kServedSlots = 4;  // the three modules and an empty slot
constexpr std::uint8_t kRetained = 0x01;
constexpr std::uint8_t kReadOnly = 0x02;

class NoPacer final : public quillon::agent::Pacer {
 public:
  // Time stands still, and a wait returns at once with false.
  TimePoint now() override { return {}; }
  bool wait_until(TimePoint /*deadline*/) override { return false; }
  void wake() override {}
};

// The next field up to a NUL (the rest when there is none).
std::string field(std::string_view &rest) {
  // A missing NUL gives npos, and substr then takes all that is left. Input used up early
  // therefore yields empty fields, not an error.
  const std::size_t end = rest.find('\0');
  std::string text(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return text;
}

// The response topics the agent must never publish a reply to, as its
// documentation lists them.
bool forbidden_response_topic(const std::string &topic) {
  // The caller must rule out an empty topic first, since front() needs a character. rfind with
  // position 0 is a prefix test: "quillon/x" is forbidden, "my/quillon/x" is not.
  return topic.find_first_of("+#") != std::string::npos || topic.rfind("quillon/", 0) == 0 ||
         topic == "quillon" || topic.front() == '$';
}

void run(std::string_view input, const FailureHandler &failure) {
  const auto flags = static_cast<std::uint8_t>(input.empty() ? 0 : input.front());
  input.remove_prefix(input.empty() ? 0 : 1);
  const std::string level = field(input);
  quillon::agent::IncomingCommand command;
  command.topic = "quillon/fuzz/slot/" + level + "/cmd";
  command.response_topic = field(input);
  command.correlation = field(input);
  command.payload = std::string(input);
  command.retained = (flags & kRetained) != 0;

  const EmulatedRack rack;
  quillon::agent::Options options;
  options.id = "fuzz";
  // The optional must hold a vector before the loop dereferences it, and open() later dereferences
  // it again.
  options.slots = std::vector<int>{};
  for (int slot = 0; slot < kServedSlots; ++slot) options.slots->push_back(slot);
  options.read_only = (flags & kReadOnly) != 0;
  NoPacer pacer;
  quillon::agent::Agent agent(options, pacer, [&failure](const std::string &line) {
    if (line.find_first_of("\r\n") != std::string::npos) failure("a log line ends early: " + line);
  });
  AgentCommandProbe::open(agent);

  // Created after the slots are opened, so that the count concerns the command and not the setup.
  WriteCounter writes;
  AgentCommandProbe::handle(agent, command);
  const quillon::agent::AgentStats stats = agent.stats();
  if (stats.commands_done + stats.commands_refused != 1) {
    failure("a command counted " + std::to_string(stats.commands_done) + " times done and " +
            std::to_string(stats.commands_refused) + " times refused");
  }
  const bool done = stats.commands_done == 1;
  if (!done) {
    if (writes.total() != 0) failure("a refused command wrote a register");
    return;
  }
  // Only a single character can name a slot: "2" gives 2, while "02" and "" give -1. A character
  // that is no digit falls outside the range tested below, as "a" does with 49.
  const int slot = level.size() == 1 ? level[0] - '0' : -1;
  if (command.retained) failure("a retained command was carried out");
  if (options.read_only) failure("a read-only agent carried a command out");
  if (!command.response_topic.empty() && forbidden_response_topic(command.response_topic)) {
    failure("a command with the response topic \"" + command.response_topic + "\" was carried out");
  }
  if (slot < 0 || slot >= EmulatedRack::kModules) {
    failure("a command to slot level \"" + level + "\" was carried out");
    // A failure handler may return, and slot is used as an index next.
    return;
  }
  if (writes.outside(slot) != 0) failure("a command wrote to another slot than its own");
  const quillon::SlotInfo &module = rack.modules().at(slot);
  const auto parsed = quillon::agent::parse_command(command.payload, options.max_command_bytes);
  const auto *request = std::get_if<quillon::agent::Command>(&parsed);
  if (request == nullptr) {
    failure("a command the parser refuses was carried out");
    return;
  }
  std::string problem;
  // Only a change carries values to compare with the module. After any other action the module's
  // settings are checked, then the rack as a whole.
  if (const auto *change = std::get_if<quillon::agent::ChangeAction>(&request->action)) {
    problem = accepted_problem(rack, module, change->change);
  } else {
    problem = settings_problem(module);
    if (problem.empty()) problem = rack.model_problem();
  }
  if (!problem.empty()) failure("after the command: " + problem);
}

}  // namespace

void RunAgentCommand(const std::uint8_t *data, std::size_t size, const FailureHandler &failure) {
  try {
    run(std::string_view(reinterpret_cast<const char *>(data), size), failure);
  } catch (const std::exception &error) {
    // An exception counts as a broken rule like any other and goes to the same handler.
    failure(std::string("thrown: ") + error.what());
  }
}

}  // namespace fuzzing
