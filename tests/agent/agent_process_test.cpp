// The options, the program as a process (signals, last will, secrets), and
// memory over an accelerated long run.
#include <gtest/gtest.h>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's count of the bytes the program holds (its quarantine
// not included).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "harness.hpp"
#include "quillon/command_line.hpp"
#include "quillon/driver_calls.hpp"
#include "sparkplug_harness.hpp"
#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/marden_module.hpp"

namespace quillon::agent::test {
namespace {

using nlohmann::json;

// ---- Options ----------------------------------------------------------------

struct BadOptionRow {
  // Becomes the last part of the test's name through the generator lambda below, so gtest needs it
  // unique in the table and made of letters, digits and underscores only.
  const char *name;
  std::vector<std::string> args;
  // A part of the expected error, found by substring search: a row may give just the words that
  // tell its refusal from others.
  const char *message;
};

// Adds nothing to the gtest base; it exists so that each row of the table runs as its own test,
// for example Agent/BadOption.IsRefusedWithOneLineNamingIt/rate_zero.
class BadOption : public ::testing::TestWithParam<BadOptionRow> {};

// Calls the parser directly, without starting the program. The result is a variant, so get_if
// yields null when the arguments were accepted or gave help; the ASSERT then ends the test before
// the pointer is used. The last check keeps the message to one line, since it is printed as a
// single error line.
TEST_P(BadOption, IsRefusedWithOneLineNamingIt) {
  const auto result = parse_options(GetParam().args, "host1");
  const auto *error = std::get_if<UsageError>(&result);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->message.find(GetParam().message), std::string::npos) << error->message;
  EXPECT_EQ(error->message.find('\n'), std::string::npos);
}

// Numeric rows sit just outside a limit where they can: rate 0 and 51 around 1 to 50, slot 8 after
// 7. The rows about options that belong together name /etc/hostname, a file that normally exists,
// so that the refusal comes from the combination and not from a failed read.
INSTANTIATE_TEST_SUITE_P(
    Agent, BadOption,
    ::testing::Values(
        BadOptionRow{
            "rate_zero", {"--rate", "0"}, "--rate must be an integer from 1 to 50, not \"0\""},
        BadOptionRow{"rate_51", {"--rate", "51"}, "--rate must be an integer from 1 to 50"},
        BadOptionRow{"rate_text", {"--rate", "fast"}, "--rate must be"},
        BadOptionRow{
            "broker_scheme", {"--broker", "http://x:1"}, "--broker must be mqtt://HOST[:PORT]"},
        BadOptionRow{"broker_port", {"--broker", "mqtt://x:70000"}, "the port must be 1 to 65535"},
        BadOptionRow{"broker_no_host", {"--broker", "mqtt://:1883"}, "--broker must be"},
        BadOptionRow{"slots_8", {"--slots", "0,8"}, "--slots must be slots 0 to 7"},
        BadOptionRow{"slots_backwards", {"--slots", "3-1"}, "--slots must be"},
        BadOptionRow{"id_with_slash", {"--id", "a/b"}, "--id must be 1 to 64 letters"},
        BadOptionRow{"id_wildcard", {"--id", "line#"}, "--id must be"},
        BadOptionRow{"password_on_command_line", {"--password", "hunter2"}, "use --password-file"},
        BadOptionRow{"password_file_missing",
                     {"--username", "u", "--password-file", "/nonexistent/pw"},
                     "--password-file: cannot read \"/nonexistent/pw\""},
        BadOptionRow{
            "password_file_without_user", {"--password-file", "/etc/hostname"}, "needs --username"},
        BadOptionRow{"cert_without_key",
                     {"--broker", "mqtts://h", "--cert", "/etc/hostname"},
                     "go together"},
        BadOptionRow{"cafile_on_plain", {"--cafile", "/etc/hostname"}, "need an mqtts:// broker"},
        BadOptionRow{
            "queue_zero", {"--event-queue", "0"}, "--event-queue must be an integer from 1"},
        BadOptionRow{"unknown_option",
                     {"--colour", "red"},
                     "--colour is not an option of quillon-agent (see quillon-agent --help)"},
        // The conventions every tool shares: no plus sign, a flag takes an
        // on/off word but no empty one, a flag whose name says off no off
        // word, an option without its value says what it takes.
        BadOptionRow{"rate_plus_sign", {"--rate", "+5"}, "--rate must be an integer from 1 to 50"},
        BadOptionRow{"reconnect_max_blank",
                     {"--reconnect-max", " 5"},
                     "--reconnect-max must be an integer from 1 to 3600, not \" 5\""},
        BadOptionRow{"flag_word",
                     {"--read-only=maybe"},
                     "--read-only must be on or off (true, false, 1, 0, on, off), not \"maybe\""},
        BadOptionRow{"flag_empty",
                     {"--realtime="},
                     "--realtime has an empty value, which says neither on nor off: give "
                     "--realtime alone, or --realtime=off"},
        BadOptionRow{"json_empty",
                     {"--sparkplug-group", "g1", "--json="},
                     "--json has an empty value, which says neither on nor off: give --json "
                     "alone, or --json=off"},
        BadOptionRow{"negated_flag_off_word",
                     {"--sparkplug-group", "g1", "--no-json=false"},
                     "--no-json=false: a double negative; give --json instead"},
        BadOptionRow{"version_word",
                     {"--version=maybe"},
                     "--version must be on or off (true, false, 1, 0, on, off), not \"maybe\""},
        BadOptionRow{
            "rate_without_value", {"--rate"}, "--rate needs a value: an integer from 1 to 50"},
        BadOptionRow{"rate_twice", {"--rate", "5", "--rate", "6"}, "--rate may be given only once"},
        BadOptionRow{"config_missing",
                     {"--config", "/nonexistent/agent.conf"},
                     "--config: cannot read \"/nonexistent/agent.conf\""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AgentOptions, TheConfigFileTakesTheSameKeysAndTheCommandLineWins) {
  const fs::path dir = make_temp_dir("config");
  // The newline ending the password file must not become part of the password: the check below
  // expects the bare word.
  write_file(dir / "pw", "s3cret-word\n");
  write_file(dir / "agent.conf",
             "broker = \"mqtt://10.0.0.5:1884\"\nid = \"press-2\"\nslots = \"0-2,5\"\n"
             "rate = 25\nread-only = true\nusername = \"press\"\npassword-file = \"" +
                 (dir / "pw").string() + "\"\nevent-queue = 50\n");
  const auto parsed =
      parse_options({"--config", (dir / "agent.conf").string(), "--rate", "40"}, "host1");
  // The streamed message is evaluated only when the assertion fails. That matters because std::get
  // throws when the variant holds another alternative, as it does here on success.
  ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<UsageError>(parsed).message;
  const Options &options = std::get<Options>(parsed);
  EXPECT_EQ(options.broker.address.host, "10.0.0.5");
  EXPECT_EQ(options.broker.address.port, 1884);
  EXPECT_EQ(options.id, "press-2");
  EXPECT_EQ(*options.slots, (std::vector<int>{0, 1, 2, 5}));
  EXPECT_EQ(options.rate, 40);
  EXPECT_TRUE(options.read_only);
  EXPECT_EQ(options.broker.password, "s3cret-word");
  EXPECT_EQ(options.event_queue, 50u);

  // A password in the file itself is refused without being repeated.
  write_file(dir / "bad.conf", "password = \"s3cret-word\"\n");
  // The same word as in the password file above is used, so the search for it in the error shows
  // that the value is not echoed, while the error must still point to the password-file option.
  const auto bad = parse_options({"--config", (dir / "bad.conf").string()}, "host1");
  ASSERT_TRUE(std::holds_alternative<UsageError>(bad));
  EXPECT_EQ(std::get<UsageError>(bad).message.find("s3cret-word"), std::string::npos);
  EXPECT_NE(std::get<UsageError>(bad).message.find("password-file"), std::string::npos);
  fs::remove_all(dir);
}

TEST(AgentOptions, FlagsTakeAnOnOffWordAndTheConfigFileRefusesUnknownKeys) {
  // Covers the forms a flag may take on the command line: an off word, an on word, and the bare
  // flag, which means on. The bare flag is followed by another option, so the rate check at the
  // end also shows that it did not swallow the next argument.
  const auto parsed = parse_options(
      {"--read-only=false", "--realtime=on", "--restore-settings", "--rate", "50"}, "host1");
  ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<UsageError>(parsed).message;
  const Options &options = std::get<Options>(parsed);
  EXPECT_FALSE(options.read_only);
  EXPECT_TRUE(options.realtime);
  EXPECT_TRUE(options.restore_settings);
  EXPECT_EQ(options.rate, 50);
  // With an on word, a flag whose name says off is the same as alone.
  const auto no_json = parse_options({"--sparkplug-group", "g1", "--no-json=on"}, "host1");
  ASSERT_TRUE(std::holds_alternative<Options>(no_json)) << std::get<UsageError>(no_json).message;
  EXPECT_FALSE(std::get<Options>(no_json).sparkplug.json);

  const fs::path dir = make_temp_dir("config-keys");
  write_file(dir / "flags.conf",
             "read-only = false\nrealtime = true\nreconnect-max = 3600\n"
             "sparkplug-group = \"g1\"\nno-json = true\n");
  // In the file, booleans and numbers stand without quotes and strings with them. The
  // reconnect-max of 3600 is the highest value allowed, so this also tests that the upper limit is
  // included.
  const auto from_file = parse_options({"--config", (dir / "flags.conf").string()}, "host1");
  ASSERT_TRUE(std::holds_alternative<Options>(from_file))
      << std::get<UsageError>(from_file).message;
  EXPECT_FALSE(std::get<Options>(from_file).read_only);
  EXPECT_TRUE(std::get<Options>(from_file).realtime);
  EXPECT_EQ(std::get<Options>(from_file).reconnect_max, std::chrono::seconds(3600));
  EXPECT_FALSE(std::get<Options>(from_file).sparkplug.json);

  write_file(dir / "unknown.conf", "colour = \"red\"\n");
  const auto unknown = parse_options({"--config", (dir / "unknown.conf").string()}, "host1");
  ASSERT_TRUE(std::holds_alternative<UsageError>(unknown));
  // Compared whole, unlike the rows above: an unknown key gets the same words as an unknown
  // option, but with "--config: " in front and the key in quotes instead of dashes.
  EXPECT_EQ(std::get<UsageError>(unknown).message,
            "--config: \"colour\" is not an option of quillon-agent (see quillon-agent --help)");
  fs::remove_all(dir);
}

TEST(AgentOptions, HelpListsTheOptionsWithNotesAndExamples) {
  const auto parsed = parse_options({"--help"}, "host1");
  ASSERT_TRUE(std::holds_alternative<HelpText>(parsed));
  const std::string &text = std::get<HelpText>(parsed).text;
  // Each part is looked up on its own, so the order and wording of the rest of the help text may
  // change freely. The last part spans a line break and so also fixes that an example directly
  // follows its heading.
  for (const char *part : {"--broker URL", "--rate N", "--version", "--config", "--password-file",
                           "Exit codes:", "Examples:\n  quillon-agent --broker"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " missing from\n" << text;
  }
}

TEST(AgentOptions, DefaultsAreTheHostNameAndTenReadingsPerSecond) {
  // The second argument of parse_options is the host name, which becomes the id when no --id is
  // given. The URL has no port, so the mqtts scheme alone must switch TLS on and choose 8883. An
  // empty slots option records that the user named none, which is different from an empty list.
  const auto parsed = parse_options({"--broker", "mqtts://broker.plant"}, "ctl-7");
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  const Options &options = std::get<Options>(parsed);
  EXPECT_EQ(options.id, "ctl-7");
  EXPECT_EQ(options.rate, 10);
  EXPECT_TRUE(options.broker.address.tls);
  EXPECT_EQ(options.broker.address.port, 8883);
  EXPECT_FALSE(options.slots.has_value());
  EXPECT_EQ(options.broker.capath, "/etc/ssl/certs");  // peer verification against the system's CAs
}

// ---- The program --------------------------------------------------------------

std::vector<std::string> agent_command(const Broker &broker, const std::string &id,
                                       const fs::path &password_file) {
  // The password goes in as a file path, never as an argument, because a process's arguments can
  // be read by other users. The reconnect limit of one second keeps retries quick enough for the
  // tests that wait for them.
  return {QUILLON_AGENT_PATH,
          "--broker",
          broker.url(),
          "--id",
          id,
          "--rate",
          "5",
          "--username",
          kAgentAccount.user,
          "--password-file",
          password_file.string(),
          "--reconnect-max",
          "1"};
}

// Runs the agent once for each signal and follows its status topic from outside. SIGTERM and
// SIGINT must lead to an orderly exit with code 0; SIGKILL gives the agent no chance to act, so
// the offline message seen then has to come from the broker.
TEST(AgentProgram, GoesOfflineCleanlyOnSigtermAndByTheLastWillWhenKilled) {
  Broker broker;
  const fs::path dir = make_temp_dir("program");
  write_file(dir / "pw", std::string(kAgentAccount.password) + "\n");
  // Subscribed before any agent starts, so that no status change is missed. The wildcard lets this
  // one subscriber serve all three runs, whatever their ids.
  Subscriber status(broker, kViewer, {"quillon/+/status"});

  for (const int signal : {SIGTERM, SIGINT, SIGKILL}) {
    // A separate id for each run, such as p15 for SIGTERM, gives each its own topic. With a shared
    // one, the offline line of an earlier run could satisfy the wait of a later one.
    const std::string id = "p" + std::to_string(signal);
    const std::string topic = "quillon/" + id + "/status";
    Process agent(agent_command(broker, id, dir / "pw"));
    ASSERT_TRUE(status.process().wait_for([&](const auto &lines) {
      return std::find(lines.begin(), lines.end(), topic + " online") != lines.end();
    })) << agent.err();
    // The password is in no argument and in no line the agent wrote.
    const std::string cmdline = read_file("/proc/" + std::to_string(agent.pid()) + "/cmdline");
    EXPECT_EQ(cmdline.find(kAgentAccount.password), std::string::npos);
    agent.signal(signal);
    const int code = agent.wait();
    // A process ended by a signal is reported the way shells do it, as 128 plus the signal number:
    // 137 for SIGKILL.
    EXPECT_EQ(code, signal == SIGKILL ? 128 + SIGKILL : 0) << agent.err();
    ASSERT_TRUE(status.process().wait_for([&](const auto &lines) {
      return std::find(lines.begin(), lines.end(), topic + " offline") != lines.end();
    })) << agent.err();
    EXPECT_EQ(agent.err().find(kAgentAccount.password), std::string::npos);
    // This log line tells the agent's own farewell from the last will. After SIGKILL it cannot be
    // expected, since the process ran no more code.
    if (signal != SIGKILL) {
      EXPECT_NE(agent.err().find("offline published"), std::string::npos);
    }
  }
  fs::remove_all(dir);
}

// Both connections, the JSON link's and the Sparkplug B node's, say why an
// attempt failed, in the same words.
struct FailureRow {
  // Serves as the test's name, under the same limits as in the option table.
  const char *name;
  bool tls;          // mqtts:// to the test broker's TLS port, with another CA
  const char *host;  // otherwise mqtt:// to this host
  // The text that must directly follow the broker's address in the log line.
  const char *cause;
};

// Like the option fixture, only a carrier for the rows.
class ConnectionFailure : public ::testing::TestWithParam<FailureRow> {};

// Starts one agent with both connections enabled against a broker it cannot reach properly, then
// looks for the same cause twice in its log. For the unresolvable host the two lines are
// "quillon-agent: broker no-such-broker.invalid:1883: ..." and the same with "sparkplug: " after
// the program's name.
TEST_P(ConnectionFailure, IsNamedAlikeByBothConnections) {
  const FailureRow &row = GetParam();
  Broker broker;
  const fs::path dir = make_temp_dir("cause");
  write_file(dir / "pw", std::string(kAgentAccount.password) + "\n");
  // Ends with --broker on purpose: the branches below append the URL as its value, and the TLS row
  // then adds its CA file.
  std::vector<std::string> command{QUILLON_AGENT_PATH,
                                   "--id",
                                   "cause1",
                                   "--username",
                                   kAgentAccount.user,
                                   "--password-file",
                                   (dir / "pw").string(),
                                   "--reconnect-max",
                                   "1",
                                   "--sparkplug-group",
                                   "plant1",
                                   "--broker"};
  std::string where;
  if (row.tls) {
    // The broker runs properly here and only the CA is wrong, so the failure must come from
    // checking the certificate and not from a refused connection.
    command.insert(command.end(), {"mqtts://127.0.0.1:" + std::to_string(broker.tls_port()),
                                   "--cafile", Pki::get().wrong_ca.string()});
    where = "broker 127.0.0.1:" + std::to_string(broker.tls_port()) + ": ";
  } else {
    // No port is given in the URL, yet the log is expected to show 1883, the default for plain
    // mqtt.
    command.push_back(std::string("mqtt://") + row.host);
    where = std::string("broker ") + row.host + ":1883: ";
  }
  Process agent(command);
  // The address has to follow the prefix at once, so the Sparkplug line cannot be taken for the
  // JSON link's: after "quillon-agent: " it goes on with "sparkplug: ", not with "broker".
  const auto named = [&](const std::string &prefix) {
    return agent.err().find(prefix + where + row.cause) != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // The two connections fail independently and in either order, so the loop waits for both lines.
  // On a timeout it just ends, and the separate checks after it show which line is absent.
  while (!(named("quillon-agent: ") && named("quillon-agent: sparkplug: ")) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(named("quillon-agent: ")) << agent.err();
  EXPECT_TRUE(named("quillon-agent: sparkplug: ")) << agent.err();
  agent.signal(SIGTERM);
  // An agent that has never reached its broker must still stop on SIGTERM with code 0.
  EXPECT_EQ(agent.wait(), 0) << agent.err();
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Agent, ConnectionFailure,
    ::testing::Values(
        FailureRow{"tls_unknown_ca", true, "",
                   "TLS failed: the broker's certificate is not signed by a known CA"},
        // .invalid is reserved: no resolver knows such a name.
        FailureRow{"unresolvable_host", false, "no-such-broker.invalid",
                   "the host name \"no-such-broker.invalid\" cannot be resolved"}),
    [](const auto &info) { return std::string(info.param.name); });

// Uses a valid user with a wrong password. A refusal must not end the agent, it must be tried
// again, and the log must never contain the password from the file.
TEST(AgentProgram, AWrongPasswordIsReportedWithoutTheSecretAndRetried) {
  Broker broker;
  const fs::path dir = make_temp_dir("wrongpw");
  write_file(dir / "pw", "Not-The-Password-5150\n");
  Process agent(agent_command(broker, "w1", dir / "pw"));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Two refusals: it keeps trying.
  auto refusals = [&] {
    const std::string err = agent.err();
    std::size_t count = 0;
    // Counts by searching on from one character after the last match. Without the step in the loop
    // header, find would return the same position forever.
    for (std::size_t at = 0; (at = err.find("connection refused", at)) != std::string::npos; ++at)
      ++count;
    return count;
  };
  while (refusals() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_GE(refusals(), 2u) << agent.err();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
  EXPECT_EQ(agent.err().find("Not-The-Password-5150"), std::string::npos) << agent.err();
  fs::remove_all(dir);
}

// Both connections follow a SIGHUP to the new broker: the JSON link and the
// Sparkplug B node.
TEST(AgentProgram, SighupReadsTheConfigAgainAndMovesBothConnectionsToTheNewBroker) {
  namespace sp = quillon::agent::sparkplug::test;
  // Both brokers run for the whole test, so the move is caused by the changed configuration and
  // not by the loss of the first one.
  Broker first;
  Broker second;
  const fs::path dir = make_temp_dir("reload");
  write_file(dir / "pw", std::string(kAgentAccount.password) + "\n");
  // Writes the same path each time, with the broker's URL as the only difference. Called again
  // with the second broker, it makes the change that the next SIGHUP has to pick up.
  const auto config = [&](const Broker &broker) {
    write_file(dir / "agent.conf",
               "broker = \"" + broker.url() + "\"\nid = \"hup\"\nrate = 5\nusername = \"" +
                   kAgentAccount.user + "\"\npassword-file = \"" + (dir / "pw").string() +
                   "\"\nreconnect-max = 1\nsparkplug-group = \"plant1\"\n");
  };
  config(first);
  // All four observers are connected before the agent starts, one pair to each broker, so births,
  // deaths and status changes are seen on the side where they happen.
  Subscriber on_first(first, kViewer, {"quillon/hup/status"});
  Subscriber on_second(second, kViewer, {"quillon/hup/status", "quillon/hup/slot/+/state"});
  sp::Client host_first(first.port(), "hup-host-1", false, kOperator.user, kOperator.password);
  sp::Client host_second(second.port(), "hup-host-2", false, kOperator.user, kOperator.password);
  const auto node_topic = [](const std::string &type) { return "spBv1.0/plant1/" + type + "/hup"; };
  // Reads the birth and death sequence number that ties a node's NDEATH to its NBIRTH; -1 stands
  // for a payload without that metric.
  const auto bd_seq = [](const sp::Received &message) {
    const sp::wire::Payload payload = message.decoded();
    const sp::wire::Metric *metric = sp::metric_named(payload, "bdSeq");
    return metric == nullptr ? -1 : static_cast<long long>(metric->long_value());
  };
  // Matches a whole line, topic and payload separated by a space, so "online" cannot be found
  // inside some longer text.
  const auto saw = [](Subscriber &subscriber, const std::string &line) {
    return subscriber.process().wait_for([&](const auto &lines) {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  };
  Process agent({QUILLON_AGENT_PATH, "--config", (dir / "agent.conf").string()});
  ASSERT_TRUE(saw(on_first, "quillon/hup/status online")) << agent.err();
  const auto first_birth = host_first.wait_topic(node_topic("NBIRTH"));
  ASSERT_TRUE(first_birth.has_value()) << agent.err();
  // Unchanged: the connections stay, and the agent goes on (no exit 129).
  agent.signal(SIGHUP);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // This wait also orders the steps: the first SIGHUP must be dealt with before the file is
  // rewritten. Otherwise the agent could read the second broker already then, and two pending
  // SIGHUPs could merge into one.
  while (agent.err().find("broker settings are unchanged") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(agent.err().find("SIGHUP"), std::string::npos) << agent.err();
  EXPECT_NE(agent.err().find("broker settings are unchanged"), std::string::npos) << agent.err();

  // The other broker. The JSON side: offline on the first (its last will),
  // online and the states there.
  config(second);
  // Sent only after the file is complete, because the agent reads it again in answer to the
  // signal.
  agent.signal(SIGHUP);
  ASSERT_TRUE(saw(on_second, "quillon/hup/status online")) << agent.err();
  ASSERT_TRUE(saw(on_first, "quillon/hup/status offline")) << agent.err();
  // The test rfind(prefix, 0) == 0 is true only for lines beginning with the prefix, so any slot's
  // state message will do.
  EXPECT_TRUE(on_second.process().wait_for([](const auto &lines) {
    return std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
      return line.rfind("quillon/hup/slot/", 0) == 0;
    });
  })) << agent.err();
  EXPECT_NE(agent.err().find("reload: the broker settings changed"), std::string::npos)
      << agent.err();
  // The Sparkplug B node: its death on the first broker, with the bdSeq of
  // its birth there (the will), and born anew on the second: NBIRTH, then
  // the devices' births and data.
  const auto death = host_first.wait_topic(node_topic("NDEATH"));
  ASSERT_TRUE(death.has_value()) << agent.err();
  // The will is handed to the broker when connecting, so its number was fixed then and must match
  // the birth of that same session.
  EXPECT_EQ(bd_seq(*death), bd_seq(*first_birth));
  // The search for DBIRTH and DDATA starts at the first NBIRTH, so messages before it do not
  // count. With no NBIRTH yet, the range is empty, both any_of calls give false and the waiting
  // goes on.
  ASSERT_TRUE(host_second.wait_for([&](const std::vector<sp::Received> &all) {
    const auto birth = std::find_if(all.begin(), all.end(), [&](const sp::Received &message) {
      return message.topic == node_topic("NBIRTH");
    });
    return std::any_of(birth, all.end(),
                       [](const sp::Received &message) { return message.type() == "DBIRTH"; }) &&
           std::any_of(birth, all.end(),
                       [](const sp::Received &message) { return message.type() == "DDATA"; });
  })) << agent.err();
  const auto second_birth = host_second.wait_topic(node_topic("NBIRTH"));
  ASSERT_TRUE(second_birth.has_value());
  // A new session needs a new number, or a late NDEATH of the old session could be taken for the
  // end of the new one.
  EXPECT_NE(bd_seq(*second_birth), bd_seq(*first_birth));
  EXPECT_NE(agent.err().find("sparkplug: broker 127.0.0.1:" + std::to_string(first.port()) +
                             ": left for the new settings; connecting to broker 127.0.0.1:" +
                             std::to_string(second.port())),
            std::string::npos)
      << agent.err();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << agent.err();
  fs::remove_all(dir);
}

// Goes through the real program, which the table above does not: it fixes the exit code, the
// "quillon-agent: error: " prefix and the single closing newline, by comparing the whole error
// output.
TEST(AgentProgram, ABadOptionExitsWithCodeTwoAndOneLine) {
  Process agent({QUILLON_AGENT_PATH, "--rate", "99"});
  EXPECT_EQ(agent.wait(), 2);
  EXPECT_EQ(agent.err(),
            "quillon-agent: error: --rate must be an integer from 1 to 50, not \"99\"\n");
}

// The one failure that ends a started agent: no slot given and no module
// answers. main() puts "quillon-agent: " before every log line, so this is
// "quillon-agent: error: ..." as with quillon-cli and quillon-sim.
TEST(AgentProgram, NothingToServeEndsWithCodeOneAndOneErrorLine) {
  // The backplane is one object shared by all tests in this process. Emptying it in the
  // constructor and restoring the usual modules in the destructor keeps the change to this test,
  // even if it is left early; copying is barred because a second destructor would repeat the
  // restore.
  struct EmptyBackplane {
    EmptyBackplane() { zuksdk::Backplane::instance().clear(); }
    ~EmptyBackplane() {
      zuksdk::Backplane::instance().clear();
      zuksdk::Backplane::instance().install_default_population();
    }
    EmptyBackplane(const EmptyBackplane &) = delete;
    EmptyBackplane &operator=(const EmptyBackplane &) = delete;
  } empty;
  // No slots are set, which makes the agent look for modules itself in slots 0 to 7.
  Options options;
  options.id = "none1";
  StepPacer pacer;
  // The runner works inside the test process and therefore sees the emptied backplane; an agent
  // started as a separate process would have its own.
  AgentRunner runner(options, pacer);
  runner.start();
  EXPECT_EQ(runner.finish(), kExitFailure);
  // Comparing the complete log shows that this is the only line, with nothing logged before or
  // after it.
  EXPECT_EQ(runner.log(), std::vector<std::string>{
                              "error: no module answers in slots 0 to 7: nothing to publish"});
}
TEST(AgentProgram, VersionShowsTheProgramAndTheDriverLibraryAndExitsWithZero) {
  Process agent({QUILLON_AGENT_PATH, "--version"});
  EXPECT_EQ(agent.wait(), 0) << agent.err();
  char library[64];
  // The text fits easily: 17 characters up to 0x, at most 8 hex digits, the comma and space, and
  // the closing NUL make 28 of the 64 bytes.
  std::snprintf(library, sizeof library, "driver library 0x%X, ",
                static_cast<unsigned>(quillon::calls::lib_version()));
  // The expected version and date come from the same calls the library offers to any program, so
  // the test needs no change when a new driver library is installed.
  EXPECT_EQ(agent.lines(), (std::vector<std::string>{std::string("quillon-agent ") +
                                                         quillon::command_line::program_version(),
                                                     library + quillon::calls::lib_date()}));
  EXPECT_EQ(agent.err(), "");
}

// ---- Memory over an accelerated long run -------------------------------------------

std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer replaces malloc, so glibc's own statistics would not cover the program's
  // allocations in such a build.
  return __sanitizer_get_current_allocated_bytes();
#else
  // The bytes handed out and not yet freed. mallinfo2 counts in size_t, where the older mallinfo
  // uses int and wraps on large heaps.
  return mallinfo2().uordblks;
#endif
}

// Measures the heap after 1000 cycles, then runs 2000 cycles without a broker and 2000 after its
// return, and measures again. The figures cover the whole process, including the test's own
// objects, so the limit at the end allows for some noise.
TEST(AgentMemory, StaysBoundedOverALongRunWithEventsAndAnOutage) {
  // The module's time stands still unless the test advances it, which lets many seconds of module
  // time pass in a much shorter real time.
  auto clock = std::make_shared<zuksdk::emu::ManualClock>();
  auto marden = std::make_shared<zuksdk::emu::MardenModule>(clock);
  zuksdk::Backplane::instance().clear();
  zuksdk::Backplane::instance().install(0, marden);
  // Every channel latches an index at each reading: the heaviest event load.
  for (int ch = 0; ch < 3; ++ch) {
    marden->set_counts_per_revolution(ch, 4);
    marden->set_speed(ch, 1000 + ch);
  }
  Broker broker;
  FastPacer pacer;
  Options options = agent_options(broker, "m1");
  options.slots = std::vector<int>{0};
  options.rate = 50;
  // Far fewer than the outage produces: 2000 cycles with an event on each of 3 channels would make
  // about 6000, so the queue must drop events.
  options.event_queue = 500;
  AgentRunner runner(options, pacer);
  // Module time moves 20 ms per cycle: each cycle is 1/50 s of a real run.
  runner.agent().on_reading = [&](int, std::uint64_t, Pacer::TimePoint) {
    clock->advance(std::chrono::milliseconds(20));
  };
  runner.start();
  const auto cycles = [&] { return runner.agent().stats().cycles; };
  const auto wait_cycles = [&](std::uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 2 * kPatience;
    while (cycles() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    // Looks again instead of assuming success, since the loop also ends when the deadline passes.
    return cycles() >= n;
  };
  ASSERT_TRUE(wait_cycles(1000));
  // Taken once the agent is well under way, so that what it allocates a single time for
  // connections and first publications is in the baseline and not mistaken for growth.
  const std::size_t warm = heap_in_use();
  broker.stop(SIGKILL);  // an outage: the queue fills to its bound
  ASSERT_TRUE(wait_cycles(cycles() + 2000));
  broker.start();
  ASSERT_TRUE(runner.wait_log("connected to"));
  ASSERT_TRUE(wait_cycles(cycles() + 2000));
  // Both measurements are made while the agent is running; after finish() the freed memory could
  // hide what it had gathered.
  const std::size_t end = heap_in_use();
  const AgentStats stats = runner.agent().stats();
  // The agent has to stop before the backplane is cleared, or it would go on reading a slot whose
  // module was just taken away.
  runner.finish();
  zuksdk::Backplane::instance().clear();
  zuksdk::Backplane::instance().install_default_population();

  // The sum of the three waits: 1000 + 2000 + 2000.
  EXPECT_GE(stats.cycles, 5000u);
  // One event per channel and cycle would give about 15000, so 10000 shows a heavy load without
  // asking for an exact count.
  EXPECT_GT(stats.events, 10000u);
  EXPECT_GT(stats.link.events_dropped, 0u);  // the bound was reached
  EXPECT_LE(stats.link.events_queue_peak, options.event_queue);
  // 500 queued events of a few hundred bytes and the retained topics: the
  // heap may hold a few hundred kilobytes more at the end, not megabytes.
  EXPECT_LT(end, warm + 1024 * 1024) << "heap grew from " << warm << " to " << end << " bytes";
}

}  // namespace
}  // namespace quillon::agent::test
