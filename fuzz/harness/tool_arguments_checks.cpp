/*
 * Splits one fuzz input at its NULs into an argument list, has it parsed by the tool that the
 * first argument names and reports a broken rule as text. RunToolArguments removes the tool's name
 * and gives up on arguments that could block, then calls SimArgumentsProblem or cli_problem.
 * cli_problem accepts a usage error of one line or a help text that is not empty, and otherwise
 * passes the request to request_problem, which picks its checks by the members and type of the
 * request. Between these functions an empty string means that no rule was broken.
 */
#include "harness/tool_arguments_checks.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include "quillon/fields.hpp"
#include "quillon/profile.hpp"
#include "request.hpp"

namespace fuzzing {

namespace {

namespace cli = quillon::cli;

// Both ends of the range are allowed: for a field from 0 to 7, 7 passes and 8 gives "slot 8
// outside an integer from 0 to 7".
std::string range_problem(std::string_view what, long long value, const quillon::Field &field) {
  if (value >= field.min && value <= field.max) return "";
  return std::string(what) + " " + std::to_string(value) + " outside " +
         quillon::allowed_values(field);
}

// A setting given in a change must pass the field's own check; the
// inversion is checked against the wider of the two generations' ranges
// (the module's own range is checked when the change is made).
std::string change_problem(const quillon::SlotChange &change) {
  for (const std::optional<quillon::ChannelChange> &channel : change.channels) {
    if (!channel) continue;
    for (const quillon::Field *field : quillon::channel_fields()) {
      // The row's member pointer says where the setting is held, so the loop needs no code for
      // single settings; one left unset passes.
      const std::optional<int> value = (*channel).*(field->channel_member);
      // Rows are told apart by address, since both inversion rows have the key "xor". Inversion 5
      // passes the Marden's 0 to 7 here although a Vorell's row ends at 1; 8 fails.
      const quillon::Field &row = field == &quillon::xor_field(quillon::Generation::Vorell)
                                      ? quillon::xor_field(quillon::Generation::Marden)
                                      : *field;
      if (value) {
        if (std::string problem = range_problem(field->key, *value, row); !problem.empty())
          return problem;
      }
    }
  }
  for (const quillon::Field *field : quillon::slot_fields()) {
    if (const std::optional<int> value = change.*(field->slot_member)) {
      if (std::string problem = range_problem(field->key, *value, *field); !problem.empty())
        return problem;
    }
  }
  return "";
}

// The checks of one request, on whatever members its type has: a request
// type that gains or loses one keeps being checked on the rest.
template <typename Request>
std::string request_problem(const Request &request) {
  std::string problem;
  const auto check = [&problem](std::string_view what, long long value,
                                const quillon::Field &field) {
    // Keeps the first problem found through this lambda; the direct assignments below replace it,
    // which still leaves the result non-empty.
    if (problem.empty()) problem = range_problem(what, value, field);
  };
  // The + 0 accepts a slot that is a number but not an optional one. A discarded branch is not
  // instantiated, so request types without the member still compile.
  if constexpr (requires { request.slot + 0; }) check("slot", request.slot, quillon::field::kSlot);
  if constexpr (requires { request.slots.slots.begin(); }) {
    for (const auto slot : request.slots.slots) check("slot", slot, quillon::field::kSlot);
    // An empty slot list is valid only together with every_module.
    if (request.slots.slots.empty() && !request.slots.every_module) problem = "no slot at all";
  }
  if constexpr (requires { request.channel.has_value(); }) {
    if (request.channel) check("channel", *request.channel, quillon::field::kChannel);
  }
  if constexpr (requires { request.shown_channel.has_value(); }) {
    if (request.shown_channel) check("channel", *request.shown_channel, quillon::field::kChannel);
  }
  if constexpr (std::is_same_v<Request, cli::WatchRequest>) {
    if (request.interval.count() < 1) problem = "a watch interval below 1 ms";
    if (request.count && *request.count < 1) problem = "a watch count below 1";
    if (request.timeout && request.timeout->count() < 1) problem = "a watch timeout below 1 ms";
  }
  if constexpr (requires { request.change.channels; }) {
    if (problem.empty()) problem = change_problem(request.change);
  }
  if constexpr (std::is_same_v<Request, cli::ApplyRequest>) {
    const quillon::Checked<quillon::Profile> again =
        quillon::parse_profile(quillon::to_text(request.profile));
    // The order matters: dereferencing a Checked without a value throws std::logic_error, so
    // !again has to be tested first.
    if (!again || *again != request.profile) problem = "a profile that does not read back the same";
  }
  return problem;
}

std::string cli_problem(const std::vector<std::string> &args) {
  try {
    const cli::ParseResult result = cli::parse_arguments(args);
    if (const auto *usage = std::get_if<cli::UsageError>(&result)) {
      if (usage->message.empty() || usage->message.find('\n') != std::string::npos) {
        return "a usage error that is not one line: \"" + usage->message + "\"";
      }
      return "";
    }
    if (const auto *help = std::get_if<cli::HelpText>(&result)) {
      return help->text.empty() ? "empty help text" : "";
    }
    return std::visit([](const auto &request) { return request_problem(request); },
                      std::get<cli::Command>(result).request);
  } catch (const std::exception &error) {
    return std::string("quillon-cli's parser threw: ") + error.what();
  }
}

// A file that could block a read (a terminal, a FIFO, a device) or that
// standard input stands for.
bool could_block(const std::string &argument) {
  std::error_code error;
  // The error_code overload reports a bad path without throwing, and a path that cannot be
  // examined counts as not blocking. Symbolic links are followed, so a link to a FIFO is treated
  // as the FIFO.
  const auto status = std::filesystem::status(argument, error);
  if (error || !std::filesystem::exists(status)) return false;
  return !std::filesystem::is_regular_file(status) && !std::filesystem::is_directory(status);
}

}  // namespace

void RunToolArguments(const std::uint8_t *data, std::size_t size, const FailureHandler &failure) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char *>(data), size);
  while (true) {
    const std::size_t end = rest.find('\0');
    // Runs at least once, so args.front() below exists even for an empty input. A NUL at the very
    // end adds an empty last argument.
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const bool sim = args.front() == "quillon-sim";
  args.erase(args.begin());
  for (const std::string &argument : args) {
    // One such argument drops the whole input without a failure, whatever role the parser would
    // give it.
    if (argument == "-" || could_block(argument)) return;
  }
  const std::string problem = sim ? SimArgumentsProblem(args) : cli_problem(args);
  if (!problem.empty()) failure(problem);
}

}  // namespace fuzzing
