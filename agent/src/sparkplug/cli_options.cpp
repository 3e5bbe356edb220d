/*
 * Declares the Sparkplug options on the CLI11 parser and checks the text they leave behind.
 * add_options() binds the strings of a SparkplugOptionText, which must still exist when the parser
 * runs; finish_options() comes after parsing and returns the first rule broken. It assigns the
 * options only when all checks have passed, so a refusal leaves the caller's struct unchanged.
 */
#include "sparkplug/cli_options.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>

#include "quillon/command_line.hpp"

namespace quillon::agent::sparkplug {

namespace {

// A Sparkplug id is one topic level; these characters keep it one in every
// tool: letters, digits, '-', '_' and '.'.
bool valid_id(const std::string &id) {
  // Sizes 1 to 64 pass. The set below leaves out '/', which would split the topic level, and the
  // wildcards '+' and '#': "plant/1" is refused.
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

}  // namespace

void add_options(CLI::App &app, SparkplugOptionText &text) {
  app.add_option("--sparkplug-group", text.group,
                 "Publish as a Sparkplug B edge node in this group (node id: --id; one device "
                 "slot<N> per served slot)")
      ->type_name("GROUP");
  app.add_option("--sparkplug-primary-host", text.primary_host,
                 "Sparkplug B: send births only while this primary host's "
                 "spBv1.0/STATE/ID says online")
      ->type_name("ID");
  app.add_flag("--json,!--no-json", text.json,
               "Publish the JSON topics under quillon/<id>/ (default; --no-json with "
               "--sparkplug-group for Sparkplug B only)");
}

std::optional<std::string> finish_options(const SparkplugOptionText &text,
                                          SparkplugOptions &options) {
  const std::string rule = "1 to 64 letters, digits, '-', '_' or '.' (one topic level)";
  // An empty id counts as not given, so it must skip valid_id(), which would refuse it.
  if (!text.group.empty() && !valid_id(text.group))
    return "--sparkplug-group must be " + rule + ", not \"" + text.group + "\"";
  if (!text.primary_host.empty() && !valid_id(text.primary_host))
    return "--sparkplug-primary-host must be " + rule + ", not \"" + text.primary_host + "\"";
  if (!text.primary_host.empty() && text.group.empty())
    return "--sparkplug-primary-host needs --sparkplug-group";
  bool json = true;
  if (!text.json.empty()) {
    try {
      json = command_line::on_off(text.json, "--json");
    } catch (const command_line::UsageError &error) {
      return error.message;
    }
  }
  if (!json && text.group.empty())
    return "--no-json leaves nothing to publish: give --sparkplug-group GROUP too";
  options.group = text.group;
  options.primary_host = text.primary_host;
  options.json = json;
  return std::nullopt;
}

}  // namespace quillon::agent::sparkplug
