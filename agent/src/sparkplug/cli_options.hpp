// The Sparkplug B options of quillon-agent: --sparkplug-group,
// --sparkplug-primary-host and --json / --no-json.
#pragma once

#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace quillon::agent::sparkplug {

struct SparkplugOptions {
  std::string group;         // empty: no Sparkplug B
  std::string primary_host;  // empty: births without waiting
  bool json = true;          // the JSON topics under quillon/<id>/
  bool enabled() const { return !group.empty(); }
};

// What the command line or config file gave, before it is checked.
struct SparkplugOptionText {
  std::string group;
  std::string primary_host;
  // "true" or "false" as CLI11 gives --json and --no-json (--no-json=on
  // too), or the on/off word of --json=WORD or of the config file's key;
  // empty when neither was given (the JSON topics stay on). The command line
  // has no empty word here, nor --no-json with an off word: Program::parse
  // refuses both.
  std::string json;
};

void add_options(CLI::App &app, SparkplugOptionText &text);

// The checked options, or one line saying what is wrong.
std::optional<std::string> finish_options(const SparkplugOptionText &text,
                                          SparkplugOptions &options);

}  // namespace quillon::agent::sparkplug
