// Command line and config file of quillon-agent, on the command-line
// conventions every tool shares (quillon/command_line.hpp): CLI11 reads both,
// every value is kept as text and then checked here, and a bad one becomes
// one line naming the option and what it accepts.
#include "options.hpp"

#include <CLI/CLI.hpp>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "quillon/command_line.hpp"
#include "quillon/driver_calls.hpp"
#include "quillon/integer_text.hpp"

namespace quillon::agent {

namespace {

namespace command_line = quillon::command_line;
using BadOption = command_line::UsageError;

constexpr const char *kTool = "quillon-agent";

// A whole number as every tool reads one from a command line, within
// [min, max].
std::optional<long long> to_integer(std::string_view text, long long min, long long max) {
  // Both limits are included; the result is empty when the text is no such number.
  return quillon::parse_integer(text, min, max, command_line::option_rules()).value;
}

// Opens the file only to see that it can be opened; the content is not looked at. The BadOption
// ends the checks in parse_options, which turns it into its result.
void check_readable(const std::string &option, const std::string &path) {
  std::ifstream file(path);
  if (!file) throw BadOption{option + ": cannot read \"" + path + "\""};
}

// The first line of the file, without its line end. The message names the
// file, never what it holds.
std::string read_password(const std::string &path) {
  std::ifstream file(path);
  if (!file) throw BadOption{"--password-file: cannot read \"" + path + "\""};
  std::string line;
  // On an empty file getline fails and leaves the line empty, so an empty file and an empty first
  // line end in the same error below.
  std::getline(file, line);
  // A file with CRLF line ends leaves one '\r' after getline; kept, it would become part of the
  // password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty())
    throw BadOption{"--password-file: \"" + path + "\" holds no password on its first line"};
  return line;
}

// CLI11's complaints about the file of --config, in the tools' words. A
// value from the file is never repeated: the key is enough.
std::string config_message(const std::string &message, const CLI::Option &config) {
  // The hint can already stand at the end of the message. It is cut off the key below and added
  // again after the sentence: "INI was not able to parse rat (see quillon-agent --help)" gives the
  // key "rat".
  const std::string see = " (see quillon-agent --help)";
  // "INI was not able to parse KEY", its first letter made small.
  const std::string unknown = "ini was not able to parse ";
  std::string start = message.substr(0, unknown.size());
  // tolower is undefined for negative values, hence the step through unsigned char.
  for (char &c : start) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (start == unknown) {
    std::string key = message.substr(unknown.size());
    // The size test comes first, because the subtraction would wrap around for a key shorter than
    // the hint.
    if (key.size() >= see.size() && key.compare(key.size() - see.size(), see.size(), see) == 0)
      key.resize(key.size() - see.size());
    // A key such as "password" gets its own refusal that points to password-file. A misspelt
    // "password-files" contains the permitted name, so it falls through to the plain "is not an
    // option" message.
    if (key.find("password") != std::string::npos &&
        key.find("password-file") == std::string::npos &&
        key.find("password_file") == std::string::npos) {
      return "--config: a password is not accepted in the config file; give password-file = FILE";
    }
    return "--config: \"" + key + "\" is not an option of quillon-agent" + see;
  }
  // The path is taken from the option itself, not cut out of the message; without a recorded value
  // the message passes through unchanged.
  if (message.find(" was not readable (missing?)") != std::string::npos &&
      !config.results().empty()) {
    return "--config: cannot read \"" + config.results().back() + "\"";
  }
  return message;
}
}  // namespace

std::variant<BrokerAddress, std::string> parse_broker(const std::string &url) {
  const std::string usage =
      "--broker must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not \"" + url + "\"";
  BrokerAddress address;
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
    address.port = 1883;
  } else if (url.rfind("mqtts://", 0) == 0) {
    rest = url.substr(8);
    address.tls = true;
    address.port = 8883;
  } else {
    return usage;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string host;
  std::string port;
  if (!rest.empty() && rest.front() == '[') {  // [v6 address]:port
    const auto close = rest.find(']');
    if (close == std::string::npos) return usage;
    // The brackets are not part of the host: in "[::1]" the closing one is at 4, so three
    // characters from position 1 are taken.
    host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return usage;
      port = after.substr(1);
      if (port.empty()) return usage;
    }
  } else {
    // The first colon splits, so an IPv6 address needs brackets: "::1" without them has an empty
    // host and is refused. Without a colon, find returns npos and substr takes the whole text as
    // the host.
    const auto colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) return usage;
    }
  }
  if (host.empty() || host.find_first_of("/?#@ ") != std::string::npos) return usage;
  address.host = host;
  if (!port.empty()) {
    const auto value = to_integer(port, 1, 65535);
    if (!value) {
      return "--broker: the port must be 1 to 65535, not \"" + port + "\"";
    }
    address.port = static_cast<int>(*value);
  }
  return address;
}

// Reads comma-separated parts, each a slot or a range, into a set, so the result is sorted and
// free of duplicates: "5,0-2,2" gives 0, 1, 2, 5. One bad part refuses the whole list.
std::variant<std::vector<int>, std::string> parse_slots(const std::string &text) {
  const std::string usage =
      "--slots must be slots 0 to 7 as a list such as 0,2,5 or a range such as 0-3, not \"" + text +
      "\"";
  std::set<int> slots;
  std::stringstream parts(text);
  std::string part;
  bool any = false;
  while (std::getline(parts, part, ',')) {
    any = true;
    const auto dash = part.find('-');
    const auto first = to_integer(part.substr(0, dash), 0, 7);
    // A part without a dash is a range of one slot. With "-3" the text before the dash is empty,
    // which is no number, so the part is refused; "3-1" fails the order test below.
    const auto last = dash == std::string::npos ? first : to_integer(part.substr(dash + 1), 0, 7);
    if (!first || !last || *first > *last) return usage;
    for (long long slot = *first; slot <= *last; ++slot) slots.insert(static_cast<int>(slot));
  }
  // getline yields no empty last part for "0,2,", so a trailing comma has to be looked for
  // separately. An empty part in the middle, as in "0,,2", is already refused in the loop.
  if (!any || text.empty() || text.back() == ',') return usage;
  return std::vector<int>(slots.begin(), slots.end());
}

// Because '/', '+' and '#' are outside the allowed set, an id can neither add a topic level nor
// act as an MQTT wildcard. It also serves as a file name in default_state_file, where a slash
// would change the directory.
std::optional<std::string> check_id(const std::string &id) {
  bool ok = !id.empty() && id.size() <= 64;
  for (const char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    ok = ok && allowed;
  }
  if (ok) return std::nullopt;
  return "--id must be 1 to 64 letters, digits, '-', '_' or '.' (one topic level), not \"" + id +
         "\"";
}

// Works in stages: refuse password arguments, declare the options, parse the command line and
// config file into text, answer help or version, then check the values one after another into
// Options. The first bad value ends the checks. It keeps no state between calls, so main can call
// it again with the same arguments on SIGHUP and get the files' current content.
ParseResult parse_options(const std::vector<std::string> &args, const std::string &hostname) {
  // A password is never taken from the command line, not even to be refused
  // with the others: the message does not repeat it.
  for (const std::string &arg : args) {
    // Cut at '=' so that "--password=x" is caught as well as "--password x". The whole name is
    // compared, so "--password-file" passes.
    const std::string name = arg.substr(0, arg.find('='));
    if (name == "--password" || name == "--pass" || name == "--passwd") {
      return UsageError{"a password is never given on the command line: use --password-file FILE"};
    }
  }

  command_line::Program program(
      kTool,
      "Publishes the encoder counter modules of this controller on an MQTT broker: readings at "
      "a fixed rate, latch events, settings, and takes commands.");
  CLI::App &app = program.app();
  command_line::footer(
      app,
      "Every option can also be given in the file of --config, under the same name without the "
      "dashes (name = value). A password is read from --password-file only. SIGHUP reads the "
      "config and password files again and connects anew when the broker settings changed. "
      "Exit codes: 0 stopped by SIGTERM or SIGINT; 1 no module to serve; "
      "2 a bad option, nothing was started.",
      {"quillon-agent --broker mqtt://localhost:1883 --id line4 --slots 0-2 --rate 20",
       "quillon-agent --broker mqtts://broker.plant --username line4 --password-file "
       "/etc/quillon/line4.pw --read-only",
       "quillon-agent --config /etc/quillon/agent.conf"});
  // The empty default name and the final false (not required) mean that no config file is read
  // unless one is named.
  CLI::Option *config =
      app.set_config("--config", "", "Read options from this file (TOML: key = value)", false);
  config->type_name("FILE");
  // A key that matches no option is an error; otherwise a misspelt setting would be ignored
  // without a word. config_message rewords that error.
  app.allow_config_extras(CLI::config_extras_mode::error);
  bool version = false;
  app.add_flag("--version", version, "Show the versions of quillon-agent and of its library");

  // These hold text and whether the option was given at all. An option left out therefore keeps
  // the default that Options already carries.
  command_line::TextOption broker;
  command_line::TextOption id;
  command_line::TextOption slots;
  command_line::TextOption rate;
  command_line::FlagOption read_only;
  command_line::TextOption username;
  command_line::TextOption password_file;
  command_line::TextOption cafile;
  command_line::TextOption cert;
  command_line::TextOption key;
  command_line::TextOption event_queue;
  command_line::TextOption reconnect_max;
  command_line::FlagOption restore_settings;
  command_line::TextOption state_file;
  command_line::FlagOption realtime;
  command_line::add_text(app, broker, "--broker", "URL",
                         "mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883); default "
                         "mqtt://localhost:1883");
  command_line::add_text(app, id, "--id", "NAME",
                         "Controller id, the topic level under quillon/ (default: the host name)");
  command_line::add_text(app, slots, "--slots", "LIST",
                         "Slots to serve, such as 0,2 or 0-3 (default: every slot where a module "
                         "answers at start)");
  command_line::add_text(app, rate, "--rate", "N", "Readings per second, 1 to 50 (default 10)");
  command_line::add_flag(
      app, read_only, "--read-only",
      "Publish only; every command is answered with a refusal and changes nothing");
  command_line::add_text(app, username, "--username", "NAME", "User name at the broker");
  command_line::add_text(app, password_file, "--password-file", "FILE",
                         "File whose first line is the password at the broker");
  command_line::add_text(app, cafile, "--cafile", "FILE",
                         "CA certificates (PEM) that the broker's certificate must chain to "
                         "(default for mqtts://: the system's CAs)");
  command_line::add_text(app, cert, "--cert", "FILE", "Client certificate (PEM) for TLS");
  command_line::add_text(app, key, "--key", "FILE", "Private key (PEM, unencrypted) of --cert");
  command_line::add_text(app, event_queue, "--event-queue", "N",
                         "Latch events held while the broker is unreachable, 1 to 1000000 "
                         "(default 10000); more are counted as dropped");
  command_line::add_text(app, reconnect_max, "--reconnect-max", "S",
                         "Longest wait between two connection attempts in seconds, 1 to 3600 "
                         "(default 30)");
  command_line::add_flag(app, restore_settings, "--restore-settings",
                         "Give a module that comes back at its power-up settings (power cycle, "
                         "replacement) the settings the agent last applied or read, kept in the "
                         "state file");
  command_line::add_flag(app, realtime, "--realtime",
                         "Real-time scheduling (SCHED_FIFO) for the reading and network threads "
                         "and locked memory, where the system allows them");
  command_line::add_text(app, state_file, "--state-file", "FILE",
                         "Where the settings are kept (default /var/lib/quillon-agent/ID.json)");
  // The ranges here are for the messages. The checks further down hold their own copies of the
  // same limits, so change both together.
  for (const auto &[option, allowed] : std::vector<std::pair<std::string, std::string>>{
           {"--broker", "mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
           {"--slots", "slots 0 to 7 as a list such as 0,2,5 or a range such as 0-3"},
           {"--rate", quillon::integer_range_text(1, 50)},
           {"--event-queue", quillon::integer_range_text(1, 1000000)},
           {"--reconnect-max", quillon::integer_range_text(1, 3600)}}) {
    program.describe(option, allowed);
  }

  sparkplug::SparkplugOptionText sparkplug_text;  // Sparkplug B
  sparkplug::add_options(app, sparkplug_text);    // Sparkplug B

  try {
    const command_line::Program::Parsed parsed = program.parse(args);
    if (parsed.kind != command_line::Program::Parsed::Kind::Command) return HelpText{parsed.help};
  } catch (const command_line::UsageError &error) {
    // Errors from the command line come through here too; config_message returns those it does not
    // recognise as they are.
    return UsageError{config_message(error.message, *config)};
  }
  // Comes before the value checks, so a bad --broker URL next to --version does not hide the
  // versions.
  if (version) {
    return VersionText{command_line::version_text(
        kTool, "driver library", quillon::calls::lib_version(), quillon::calls::lib_date())};
  }

  Options options;
  // From here on a failed check throws BadOption, and the catch at the end makes it the one
  // UsageError returned. The order matters where a check reads fields that earlier steps filled
  // in.
  try {
    if (broker.given()) {
      auto parsed = parse_broker(broker.text);
      if (auto *message = std::get_if<std::string>(&parsed)) throw BadOption{*message};
      options.broker.address = std::get<BrokerAddress>(parsed);
    }
    options.id = id.given() ? id.text : hostname;
    if (auto bad = check_id(options.id)) {
      // The user never typed this id, so the message speaks of the host name and of --id instead
      // of quoting a bad --id value.
      if (!id.given()) {
        throw BadOption{"the host name \"" + hostname +
                        "\" is not a valid controller id: give --id NAME"};
      }
      throw BadOption{*bad};
    }
    if (slots.given()) {
      auto parsed = parse_slots(slots.text);
      if (auto *message = std::get_if<std::string>(&parsed)) throw BadOption{*message};
      options.slots = std::get<std::vector<int>>(parsed);
    }
    if (const auto value = command_line::optional_integer(rate, "--rate", 1, 50))
      options.rate = static_cast<int>(*value);
    options.read_only = read_only.value();
    if (username.given()) {
      if (username.text.empty()) throw BadOption{"--username must not be empty"};
      options.broker.username = username.text;
    }
    if (password_file.given()) {
      // An MQTT 3.1.1 client may not send a password without a user name. The name has to be
      // stored before this test.
      if (options.broker.username.empty()) throw BadOption{"--password-file needs --username"};
      options.broker.password = read_password(password_file.text);
    }
    if (cafile.given()) {
      check_readable("--cafile", cafile.text);
      options.broker.cafile = cafile.text;
    }
    // True when exactly one of the two was given.
    if (cert.given() != key.given()) {
      throw BadOption{"--cert and --key go together: give both or neither"};
    }
    if (cert.given()) {
      check_readable("--cert", cert.text);
      check_readable("--key", key.text);
      options.broker.cert = cert.text;
      options.broker.key = key.text;
    }
    // Needs the address, CA file and certificate set above. The key needs no test of its own,
    // since it comes only with a certificate.
    if (!options.broker.address.tls &&
        (!options.broker.cafile.empty() || !options.broker.cert.empty())) {
      throw BadOption{"--cafile, --cert and --key need an mqtts:// broker"};
    }
    // The system's CA directory is used only when no CA file was named; with --cafile it is not
    // added.
    if (options.broker.address.tls && options.broker.cafile.empty())
      options.broker.capath = "/etc/ssl/certs";
    if (const auto value = command_line::optional_integer(event_queue, "--event-queue", 1, 1000000))
      options.event_queue = static_cast<std::size_t>(*value);
    if (const auto value =
            command_line::optional_integer(reconnect_max, "--reconnect-max", 1, 3600))
      options.reconnect_max = std::chrono::seconds(*value);
    options.restore_settings = restore_settings.value();
    options.realtime = realtime.value();
    if (state_file.given()) {
      if (state_file.text.empty()) throw BadOption{"--state-file must not be empty"};
      options.state_file = state_file.text;
    } else {
      // Built from the id, so it must come after the id is settled and checked: "line4" gives
      // /var/lib/quillon-agent/line4.json.
      options.state_file = default_state_file(options.id);
    }
    if (auto bad = sparkplug::finish_options(sparkplug_text, options.sparkplug))  // Sparkplug B
      throw BadOption{*bad};
  } catch (const BadOption &bad) {
    // Two types are called UsageError: BadOption is the shared command-line one that is thrown,
    // while this is the agent's own, an alternative of ParseResult.
    return UsageError{bad.message};
  }
  return options;
}

// Puts the id into the path as it stands, so pass one that check_id accepts.
std::string default_state_file(const std::string &id) {
  return "/var/lib/quillon-agent/" + id + ".json";
}

}  // namespace quillon::agent
