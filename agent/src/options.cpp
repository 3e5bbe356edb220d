// Command line and config file of quillon-agent. CLI11 reads both; every
// value is then checked here and a bad one becomes one line naming the option
// and what it accepts.
#include "options.hpp"

#include <CLI/CLI.hpp>
#include <fstream>
#include <set>
#include <sstream>

#include "quillon/integer_text.hpp"

namespace quillon::agent {

namespace {

struct BadOption {
  std::string message;
};

// A whole decimal number (a leading + allowed) within [min, max].
std::optional<long long> to_integer(std::string_view text, long long min, long long max,
                                    bool plus_sign = true) {
  quillon::IntegerRules rules;
  rules.plus_sign = plus_sign;
  return quillon::parse_integer(text, min, max, rules).value;
}

long long ranged(const std::string &name, const std::string &text, long long min, long long max) {
  const auto value = to_integer(text, min, max);
  if (!value) {
    throw BadOption{name + " must be an integer from " + std::to_string(min) + " to " +
                    std::to_string(max) + ", not \"" + text + "\""};
  }
  return *value;
}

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
  std::getline(file, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty())
    throw BadOption{"--password-file: \"" + path + "\" holds no password on its first line"};
  return line;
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
    host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return usage;
      port = after.substr(1);
      if (port.empty()) return usage;
    }
  } else {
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
    const auto value = to_integer(port, 1, 65535, false);
    if (!value) {
      return "--broker: the port must be 1 to 65535, not \"" + port + "\"";
    }
    address.port = static_cast<int>(*value);
  }
  return address;
}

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
    const auto last = dash == std::string::npos ? first : to_integer(part.substr(dash + 1), 0, 7);
    if (!first || !last || *first > *last) return usage;
    for (long long slot = *first; slot <= *last; ++slot) slots.insert(static_cast<int>(slot));
  }
  if (!any || text.empty() || text.back() == ',') return usage;
  return std::vector<int>(slots.begin(), slots.end());
}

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

ParseResult parse_options(const std::vector<std::string> &args, const std::string &hostname) {
  CLI::App app{
      "Publishes the encoder counter modules of this controller on an MQTT broker: readings at "
      "a fixed rate, latch events, settings, and takes commands.",
      "quillon-agent"};
  app.footer(
      "Every option can also be given in the file of --config, under the same name without the "
      "dashes (name = value). A password is read from --password-file only.\n\n"
      "SIGHUP reads the config and password files again and connects anew when the broker "
      "settings changed.\n\n"
      "Exit codes: 0 stopped by SIGTERM or SIGINT; 1 no module to serve or TLS set-up failed; "
      "2 a bad option, nothing was started.\n\n"
      "Example:\n  quillon-agent --broker mqtt://localhost:1883 --id line4 --slots 0-2 --rate 20");
  app.set_config("--config", "", "Read options from this file (TOML: key = value)", false);
  app.allow_config_extras(CLI::config_extras_mode::error);

  std::string broker;
  std::string id;
  std::string slots;
  std::string rate;
  bool read_only = false;
  std::string username;
  std::string password_file;
  std::string cafile;
  std::string cert;
  std::string key;
  std::string event_queue;
  std::string reconnect_max;
  bool restore_settings = false;
  std::string state_file;
  bool realtime = false;
  auto *broker_opt = app.add_option("--broker", broker,
                                    "mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883); "
                                    "default mqtt://localhost:1883")
                         ->type_name("URL");
  auto *id_opt =
      app.add_option("--id", id,
                     "Controller id, the topic level under quillon/ (default: the host name)")
          ->type_name("NAME");
  auto *slots_opt = app.add_option("--slots", slots,
                                   "Slots to serve, such as 0,2 or 0-3 (default: every slot "
                                   "where a module answers at start)")
                        ->type_name("LIST");
  auto *rate_opt =
      app.add_option("--rate", rate, "Readings per second, 1 to 50 (default 10)")->type_name("N");
  app.add_flag("--read-only", read_only,
               "Publish only; every command is answered with a refusal and changes nothing");
  auto *user_opt =
      app.add_option("--username", username, "User name at the broker")->type_name("NAME");
  auto *pass_opt = app.add_option("--password-file", password_file,
                                  "File whose first line is the password at the broker")
                       ->type_name("FILE");
  auto *cafile_opt = app.add_option("--cafile", cafile,
                                    "CA certificates (PEM) that the broker's certificate must "
                                    "chain to (default for mqtts://: the system's CAs)")
                         ->type_name("FILE");
  auto *cert_opt =
      app.add_option("--cert", cert, "Client certificate (PEM) for TLS")->type_name("FILE");
  auto *key_opt =
      app.add_option("--key", key, "Private key (PEM, unencrypted) of --cert")->type_name("FILE");
  auto *queue_opt = app.add_option("--event-queue", event_queue,
                                   "Latch events held while the broker is unreachable, 1 to "
                                   "1000000 (default 10000); more are counted as dropped")
                        ->type_name("N");
  auto *reconnect_opt = app.add_option("--reconnect-max", reconnect_max,
                                       "Longest wait between two connection attempts in "
                                       "seconds, 1 to 3600 (default 30)")
                            ->type_name("S");
  app.add_flag("--restore-settings", restore_settings,
               "Give a module that comes back at its power-up settings (power cycle, "
               "replacement) the settings the agent last applied or read, kept in the state file");
  app.add_flag("--realtime", realtime,
               "Real-time scheduling (SCHED_FIFO) for the reading and network threads and "
               "locked memory, where the system allows them");
  auto *state_opt = app.add_option("--state-file", state_file,
                                   "Where the settings are kept (default "
                                   "/var/lib/quillon-agent/ID.json)")
                        ->type_name("FILE");

  sparkplug::SparkplugOptionText sparkplug_text;  // Sparkplug B
  sparkplug::add_options(app, sparkplug_text);    // Sparkplug B

  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(std::move(reversed));
  } catch (const CLI::CallForHelp &) {
    return HelpText{app.help()};
  } catch (const CLI::ConfigError &error) {
    std::string what = error.what();
    // Never echo a value from the file: the key is enough.
    if (what.find("password") != std::string::npos &&
        what.find("password-file") == std::string::npos &&
        what.find("password_file") == std::string::npos) {
      return UsageError{
          "--config: a password is not accepted in the config file; give "
          "password-file = FILE"};
    }
    return UsageError{"--config: " + what};
  } catch (const CLI::FileError &error) {
    return UsageError{std::string("--config: ") + error.what()};
  } catch (const CLI::ExtrasError &error) {
    std::string what = error.what();
    if (what.find("password") != std::string::npos) {
      return UsageError{"a password is never given on the command line: use --password-file FILE"};
    }
    return UsageError{what + " (see quillon-agent --help)"};
  } catch (const CLI::ParseError &error) {
    return UsageError{std::string(error.what()) + " (see quillon-agent --help)"};
  }

  Options options;
  try {
    if (broker_opt->count() > 0) {
      auto parsed = parse_broker(broker);
      if (auto *message = std::get_if<std::string>(&parsed)) throw BadOption{*message};
      options.broker = std::get<BrokerAddress>(parsed);
    }
    options.id = id_opt->count() > 0 ? id : hostname;
    if (auto bad = check_id(options.id)) {
      if (id_opt->count() == 0) {
        throw BadOption{"the host name \"" + hostname +
                        "\" is not a valid controller id: give --id NAME"};
      }
      throw BadOption{*bad};
    }
    if (slots_opt->count() > 0) {
      auto parsed = parse_slots(slots);
      if (auto *message = std::get_if<std::string>(&parsed)) throw BadOption{*message};
      options.slots = std::get<std::vector<int>>(parsed);
    }
    if (rate_opt->count() > 0) options.rate = static_cast<int>(ranged("--rate", rate, 1, 50));
    options.read_only = read_only;
    if (user_opt->count() > 0) {
      if (username.empty()) throw BadOption{"--username must not be empty"};
      options.username = username;
    }
    if (pass_opt->count() > 0) {
      if (options.username.empty()) throw BadOption{"--password-file needs --username"};
      options.password = read_password(password_file);
    }
    if (cafile_opt->count() > 0) {
      check_readable("--cafile", cafile);
      options.cafile = cafile;
    }
    if ((cert_opt->count() > 0) != (key_opt->count() > 0)) {
      throw BadOption{"--cert and --key go together: give both or neither"};
    }
    if (cert_opt->count() > 0) {
      check_readable("--cert", cert);
      check_readable("--key", key);
      options.cert = cert;
      options.key = key;
    }
    if (!options.broker.tls && (!options.cafile.empty() || !options.cert.empty())) {
      throw BadOption{"--cafile, --cert and --key need an mqtts:// broker"};
    }
    if (options.broker.tls && options.cafile.empty()) options.capath = "/etc/ssl/certs";
    if (queue_opt->count() > 0) {
      options.event_queue =
          static_cast<std::size_t>(ranged("--event-queue", event_queue, 1, 1000000));
    }
    if (reconnect_opt->count() > 0) {
      options.reconnect_max =
          std::chrono::seconds(ranged("--reconnect-max", reconnect_max, 1, 3600));
    }
    options.restore_settings = restore_settings;
    options.realtime = realtime;
    if (state_opt->count() > 0) {
      if (state_file.empty()) throw BadOption{"--state-file must not be empty"};
      options.state_file = state_file;
    } else {
      options.state_file = default_state_file(options.id);
    }
    if (auto bad = sparkplug::finish_options(sparkplug_text, options.sparkplug))  // Sparkplug B
      throw BadOption{*bad};
  } catch (const BadOption &bad) {
    return UsageError{bad.message};
  }
  return options;
}

std::string default_state_file(const std::string &id) {
  return "/var/lib/quillon-agent/" + id + ".json";
}

}  // namespace quillon::agent
