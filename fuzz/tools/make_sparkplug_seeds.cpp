// Writes the seed inputs of fuzz_sparkplug_command (see
// harness/sparkplug_checks.hpp for their layout) into the directory given,
// with the payload classes the agent itself encodes and decodes with:
//   build/fuzz/bin/make_sparkplug_seeds fuzz/corpus/fuzz_sparkplug_command
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "proto/sparkplug_b.pb.h"

namespace {

namespace wire = quillon::sparkplug::wire;

// These repeat the bits that sparkplug_checks.cpp reads from the first input byte. Change both
// together, or the seeds will select other topics and flags than their names say.
constexpr char kNcmd = 0;
constexpr char kDcmd = 1;
constexpr char kState = 2;
constexpr char kTopic = 3;
constexpr char kReadOnly = 0x04;
constexpr char kNoPrimaryHost = 0x08;
constexpr std::uint32_t kInt32 = 3;
constexpr std::uint32_t kBoolean = 11;

// One metric to encode. value serves both types: boolean decides whether it is sent as an integer
// or as value != 0.
struct Written {
  std::string name;  // empty: by alias
  std::uint64_t alias = 0;
  std::int64_t value = 0;
  bool boolean = false;
};

std::string payload(const std::vector<Written> &metrics, std::uint64_t seq = 0) {
  wire::Payload payload;
  // A fixed time instead of the clock, so that each run builds its messages from the same values.
  payload.set_timestamp(1'700'000'000'000ULL);
  payload.set_seq(seq);
  for (const Written &w : metrics) {
    wire::Metric *metric = payload.add_metrics();
    // A metric carries either its name or its alias, never both, so the by-alias seeds depend on
    // the alias alone.
    if (w.name.empty()) {
      metric->set_alias(w.alias);
    } else {
      metric->set_name(w.name);
    }
    metric->set_timestamp(1'700'000'000'000ULL);
    if (w.boolean) {
      metric->set_datatype(kBoolean);
      metric->set_boolean_value(w.value != 0);
    } else {
      metric->set_datatype(kInt32);
      // The field is unsigned, so a negative value travels as its two's complement: -40 becomes
      // 4294967256.
      metric->set_int_value(static_cast<std::uint32_t>(w.value));
    }
  }
  return payload.SerializeAsString();
}

// The name has to match the metric name in the field table, as in "Channel 1/Settings/Preset"; the
// alias 0 is ignored because the name is not empty.
Written setting(int channel, const std::string &name, std::int64_t value, bool boolean = false) {
  return {"Channel " + std::to_string(channel) + "/Settings/" + name, 0, value, boolean};
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::cerr << "usage: make_sparkplug_seeds DIRECTORY\n";
    return 2;
  }
  const std::string dir = argv[1];
  const auto write = [&dir](const std::string &name, char kind, const std::string &field,
                            const std::string &body) {
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out.put(kind);
    // The mask removes the flag bits first: a read-only DCMD is 5, and 5 & 3 is 1, so its device
    // name is still written. For the other kinds the field argument is ignored, as the harness
    // reads the payload straight after the first byte.
    if ((kind & 3) == kDcmd || (kind & 3) == kTopic) out << field << '\0';
    out << body;
  };
  write("ncmd_rebirth", kNcmd, "", payload({{"Node Control/Rebirth", 0, 1, true}}));
  write("ncmd_rebirth_by_alias", kNcmd, "", payload({{"", 2, 1, true}}));
  write("ncmd_nothing", kNcmd, "", payload({{"bdSeq", 0, 3, false}}));
  // Inversion 5 fits the Marden's range of 0 to 7 but not the Vorell's 0 to 1, and the negative
  // preset exercises the unsigned encoding.
  write("dcmd_marden_counting", kDcmd, "slot0",
        payload({setting(1, "Counting Mode", 2), setting(1, "Inversion", 5),
                 setting(1, "Preset", -40), setting(1, "Filter", 3)}));
  // The external signal belongs to the slot, so its name has no channel part and setting cannot
  // build it.
  write("dcmd_marden_trigger", kDcmd, "slot0",
        payload({setting(2, "Trigger Output", 1, true),
                 setting(2, "First Trigger Position", 77),
                 setting(2, "Trigger Distance", 300),
                 setting(2, "Distance Selector", 1),
                 setting(0, "External Trigger Mode", 2),
                 {"Settings/External Signal", 0, 1}}));
  write("dcmd_vorell_latch", kDcmd, "slot1",
        payload({setting(0, "Index Latch Enable", 1, true), setting(0, "Inversion", 1),
                 setting(2, "Counting Mode", 3)}));
  write("dcmd_by_alias", kDcmd, "slot0", payload({{"", 1000 + 20, 1, false}}));
  // Level 2 lies within the table's 0 to 8, so a refusal has to come from what the module
  // supports, not from the value.
  write("dcmd_vorell_lacks_filter", kDcmd, "slot2", payload({setting(0, "Filter", 2)}));
  write("dcmd_vorell3_latch", kDcmd, "slot2", payload({setting(1, "Index Latch Enable", 1, true)}));
  // Mode 9 is above 3, and 16777216 is just one more than the largest distance, 0xFFFFFF.
  write("dcmd_out_of_range", kDcmd, "slot0",
        payload({setting(0, "Counting Mode", 9), setting(0, "Trigger Distance", 16777216)}));
  write("dcmd_written_twice", kDcmd, "slot0",
        payload({setting(0, "Preset", 1), setting(0, "Preset", 2)}));
  write("dcmd_not_writable", kDcmd, "slot0", payload({{"Channel 0/Position", 0, 5}}));
  // Slot 3 is a valid address and slot 9 in the next seed is not, as slots end at 7.
  write("dcmd_empty_slot", kDcmd, "slot3", payload({setting(0, "Preset", 1)}));
  write("dcmd_no_device", kDcmd, "slot9", payload({setting(0, "Preset", 1)}));
  write("dcmd_read_only", static_cast<char>(kDcmd | kReadOnly), "slot0",
        payload({setting(0, "Preset", 1)}));
  // Still not an empty message: the timestamp is encoded even without metrics.
  write("dcmd_no_metric", kDcmd, "slot0", payload({}));
  write("dcmd_not_protobuf", kDcmd, "slot0", std::string("\xff\xff\xff\x0f", 4));
  write("state_online", kState, "", R"({"online":true,"timestamp":1700000000000})");
  write("state_offline", kState, "", R"({"online":false,"timestamp":1700000000001})");
  write("state_duplicate_key", kState, "",
        R"({"online":true,"online":false,"timestamp":1700000000000})");
  write("state_without_host", static_cast<char>(kState | kNoPrimaryHost), "",
        R"({"online":true,"timestamp":1})");
  // The group is the harness's own but the node is "other" instead of "fuzz", so this command is
  // addressed to a different node.
  write("other_topic", kTopic, "spBv1.0/plant/DCMD/other/slot0",
        payload({setting(0, "Preset", 1)}));
  return 0;
}
