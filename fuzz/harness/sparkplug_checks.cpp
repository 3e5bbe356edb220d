/*
 * Turns one fuzz input into one Sparkplug B message, gives it to a new node in front of an
 * emulated rack and reports broken rules through the failure handler. The flags byte is taken
 * first, then the topic and the payload; the modules are announced and the write counter cleared
 * before the message is delivered and the queue processed. The write callback measures how far
 * each apply_write moves the counter, and the sum of these steps must equal the final total, so a
 * register write made outside the callback shows up.
 */
#include "harness/sparkplug_checks.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "harness/module_checks.hpp"
#include "sparkplug/node.hpp"
#include "sparkplug/session.hpp"

namespace fuzzing {

// Hands a payload to the node's handler as its connection does.
struct SparkplugProbe {
  static void deliver(quillon::agent::sparkplug::Node &node, const std::string &topic,
                      const std::string &payload) {
    node.handle_message(topic, payload);
  }
};

namespace {

namespace sparkplug = quillon::agent::sparkplug;

// The kind and the two flags use separate bits: 0x05 is kind 1, a DCMD, to a node with read_only
// set.
constexpr std::uint8_t kTopicKind = 0x03;
constexpr std::uint8_t kNcmd = 0;
constexpr std::uint8_t kDcmd = 1;
constexpr std::uint8_t kState = 2;
constexpr std::uint8_t kReadOnly = 0x04;
constexpr std::uint8_t kNoPrimaryHost = 0x08;

constexpr const char *kGroup = "plant";
constexpr const char *kNode = "fuzz";
constexpr const char *kHost = "scada";

std::string field(std::string_view &rest) {
  const std::size_t end = rest.find('\0');
  std::string text(rest.substr(0, end));
  // Without a NUL the whole rest is the field and nothing remains; "slot0", NUL, "AB" gives
  // "slot0" and leaves "AB".
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return text;
}

void run(std::string_view input, const FailureHandler &failure) {
  // An empty input counts as flags 0, an NCMD with an empty payload; front and remove_prefix(1)
  // are undefined on an empty view.
  const auto flags = static_cast<std::uint8_t>(input.empty() ? 0 : input.front());
  input.remove_prefix(input.empty() ? 0 : 1);
  const std::string head = std::string("spBv1.0/") + kGroup + "/";
  std::string topic;
  std::optional<int> device_slot;
  switch (flags & kTopicKind) {
    case kNcmd:
      topic = head + "NCMD/" + kNode;
      break;
    case kDcmd: {
      const std::string device = field(input);
      topic = head + "DCMD/" + kNode + "/" + device;
      device_slot = sparkplug::Session::device_slot(device);
      break;
    }
    case kState:
      topic = std::string("spBv1.0/STATE/") + kHost;
      break;
    default:
      topic = field(input);
      break;
  }
  const std::string payload(input);

  const EmulatedRack rack;
  sparkplug::NodeSettings settings;
  settings.group = kGroup;
  settings.node_id = kNode;
  settings.primary_host = (flags & kNoPrimaryHost) != 0 ? "" : kHost;
  settings.version = "fuzz";
  settings.read_only = (flags & kReadOnly) != 0;

  WriteCounter writes;
  std::size_t written_in_writes = 0;
  const auto write = [&](int slot,
                         const quillon::SlotChange &change) -> std::optional<std::string> {
    if (settings.read_only) failure("a read-only node handed a write to the agent");
    // An empty optional differs from every slot number, so after an NCMD or a STATE any write
    // fails here.
    if (device_slot != slot) failure("a write reached slot " + std::to_string(slot));
    // The handler may return, so a slot outside the rack is refused here before at(slot) is
    // reached.
    if (slot < 0 || slot >= EmulatedRack::kModules) {
      failure("a write to a slot without a module reached the agent");
      return "no module answers";
    }
    const quillon::SlotInfo &module = rack.modules().at(slot);
    const std::size_t before = writes.total();
    auto refused = sparkplug::apply_write(module, change);
    const std::size_t made = writes.total() - before;
    written_in_writes += made;
    if (refused) {
      if (refused->empty() || refused->find('\n') != std::string::npos) {
        failure("a refusal that is not one line: " + *refused);
      }
      // A refusal has to come before the first register write, so a change that was only partly
      // made is reported too.
      if (made != 0) failure("a refused write wrote a register: " + *refused);
      return refused;
    }
    if (writes.outside(slot) != 0) failure("a write wrote to another slot");
    if (const std::string problem = accepted_problem(rack, module, change); !problem.empty()) {
      failure("after a write: " + problem);
    }
    return refused;
  };
  sparkplug::Node node(
      settings, write, [] {},
      [&failure](const std::string &line) {
        if (line.find_first_of("\r\n") != std::string::npos)
          failure("a log line ends early: " + line);
      });
  for (const quillon::SlotInfo &module : rack.modules()) node.module_present(module);
  // Cleared after the modules are announced, so that only writes from the delivery onwards are
  // counted.
  writes.clear();
  SparkplugProbe::deliver(node, topic, payload);
  node.process_writes();
  if (writes.total() != written_in_writes) {
    failure("a register was written outside a write handed to the agent");
  }
}

}  // namespace

void RunSparkplugCommand(const std::uint8_t *data, std::size_t size,
                         const FailureHandler &failure) {
  try {
    run(std::string_view(reinterpret_cast<const char *>(data), size), failure);
  } catch (const std::exception &error) {
    failure(std::string("thrown: ") + error.what());
  }
}

}  // namespace fuzzing
