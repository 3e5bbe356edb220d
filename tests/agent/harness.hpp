// Test harness of quillon-agent: a real mosquitto broker on a free loopback
// port with a generated configuration (password file, ACL, a TLS listener
// with certificates made by openssl), the broker's own clients as outside
// clients, and the agent run in-process on modules the test controls.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent.hpp"
#include "loopback_ports.hpp"

extern char **environ;

namespace quillon::agent::test {

namespace fs = std::filesystem;
using test_support::free_port;
using test_support::port_open;
using namespace std::chrono_literals;

// Every wait in these tests is bounded by this; none asserts a duration.
inline constexpr auto kPatience = 30s;

inline fs::path make_temp_dir(const std::string &name) {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") +
                        "/quillon-agent-" + name + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

inline void write_file(const fs::path &path, const std::string &text) {
  std::ofstream(path) << text;
}

inline std::string read_file(const fs::path &path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A child process; stdout is read line by line, stderr collected.
class Process {
 public:
  explicit Process(std::vector<std::string> args, const std::string &stdin_text = {}) {
    int out[2];
    int err[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    close(in[0]);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    if (!stdin_text.empty()) {
      [[maybe_unused]] auto written = write(in[1], stdin_text.data(), stdin_text.size());
    }
    close(in[1]);
    out_reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    err_reader_ = std::thread([this, fd = err[0]] { read_all(fd); });
  }
  ~Process() {
    if (!reaped_) {
      kill(pid_, SIGKILL);
      wait();
    }
  }
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) { kill(pid_, number); }
  // Exit code, or 128 + signal.
  int wait() {
    if (!reaped_) {
      int status = 0;
      waitpid(pid_, &status, 0);
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      reaped_ = true;
      if (out_reader_.joinable()) out_reader_.join();
      if (err_reader_.joinable()) err_reader_.join();
    }
    return code_;
  }
  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string err() const {
    const std::lock_guard lock(mutex_);
    return err_;
  }
  // Waits until the lines satisfy `done`; false after kPatience.
  bool wait_for(const std::function<bool(const std::vector<std::string> &)> &done,
                std::chrono::milliseconds patience = kPatience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return done(lines_); });
  }

 private:
  void read_lines(int fd) {
    std::string partial;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
      partial.append(buffer, static_cast<std::size_t>(got));
      std::size_t end = 0;
      while ((end = partial.find('\n')) != std::string::npos) {
        {
          const std::lock_guard lock(mutex_);
          lines_.push_back(partial.substr(0, end));
        }
        changed_.notify_all();
        partial.erase(0, end + 1);
      }
    }
    close(fd);
  }
  void read_all(int fd) {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
      const std::lock_guard lock(mutex_);
      err_.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int code_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

// Runs a command to its end; exit code and stderr.
inline std::pair<int, std::string> run_command(std::vector<std::string> args) {
  Process process(std::move(args));
  const int code = process.wait();
  return {code, process.err()};
}

// Certificates for the TLS listener, made once per test program: a CA, a
// server certificate it signs for IP 127.0.0.1, and an unrelated CA.
struct Pki {
  fs::path dir;
  fs::path ca;
  fs::path server_cert;
  fs::path server_key;
  fs::path wrong_ca;
  fs::path expired_cert;  // the server's key, expired a day ago

  // Made once per test process and removed when it exits.
  static const Pki &get() {
    static const Pki pki = make();
    static const struct Remover {
      explicit Remover(fs::path d) : dir(std::move(d)) {}
      Remover(const Remover &) = delete;
      Remover(Remover &&) = delete;
      Remover &operator=(Remover &&) = delete;
      Remover &operator=(const Remover &) = delete;
      ~Remover() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
      }
      fs::path dir;
    } remover{pki.dir};
    return pki;
  }

 private:
  static void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    const auto [code, err] = run_command(args);
    if (code != 0) throw std::runtime_error("openssl failed: " + err);
  }
  static Pki make() {
    Pki pki;
    pki.dir = make_temp_dir("pki");
    const auto p = [&](const char *name) { return (pki.dir / name).string(); };
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    auto ca_args = std::vector<std::string>{"req", "-x509"};
    ca_args.insert(ca_args.end(), ec.begin(), ec.end());
    ca_args.insert(ca_args.end(), {"-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", "3",
                                   "-subj", "/CN=Quillon test CA"});
    openssl(ca_args);
    auto wrong_args = std::vector<std::string>{"req", "-x509"};
    wrong_args.insert(wrong_args.end(), ec.begin(), ec.end());
    wrong_args.insert(wrong_args.end(), {"-keyout", p("wrong.key"), "-out", p("wrong.crt"), "-days",
                                         "3", "-subj", "/CN=Some other CA"});
    openssl(wrong_args);
    auto csr_args = std::vector<std::string>{"req"};
    csr_args.insert(csr_args.end(), ec.begin(), ec.end());
    csr_args.insert(csr_args.end(), {"-keyout", p("server.key"), "-out", p("server.csr"), "-subj",
                                     "/CN=127.0.0.1"});
    openssl(csr_args);
    write_file(pki.dir / "san.cnf", "subjectAltName=IP:127.0.0.1\n");
    openssl({"x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
             "-CAcreateserial", "-out", p("server.crt"), "-days", "3", "-extfile", p("san.cnf")});
    openssl({"x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
             "-CAcreateserial", "-out", p("expired.crt"), "-days", "-1", "-extfile", p("san.cnf")});
    pki.expired_cert = p("expired.crt");
    pki.ca = p("ca.crt");
    pki.server_cert = p("server.crt");
    pki.server_key = p("server.key");
    pki.wrong_ca = p("wrong.crt");
    return pki;
  }
};

// Accounts of the test broker: the agent, an operator who may command, a
// viewer who may only watch.
struct Account {
  const char *user;
  const char *password;
};
inline constexpr Account kAgentAccount{"agent", "agent-Secret-4d1f"};
inline constexpr Account kOperator{"operator", "operator-Secret-91c2"};
inline constexpr Account kViewer{"viewer", "viewer-Secret-07aa"};
// An agent account that may neither publish nor read anything.
inline constexpr Account kMuted{"muted", "muted-Secret-5e21"};

// mosquitto on two free loopback ports (plain and TLS), no anonymous access,
// passwords and an ACL, persistence on. Restartable on the same ports.
class Broker {
 public:
  Broker() : dir_(make_temp_dir("broker")), port_(free_port()), tls_port_(free_port()) {
    const Pki &pki = Pki::get();
    const fs::path passwords = dir_ / "passwd";
    write_file(passwords, "");
    for (const Account &account : {kAgentAccount, kOperator, kViewer, kMuted}) {
      const auto [code, err] = run_command(
          {"mosquitto_passwd", "-b", passwords.string(), account.user, account.password});
      if (code != 0) throw std::runtime_error("mosquitto_passwd failed: " + err);
    }
    // The ACL of docs/mqtt.md: only agents write replies, each user reads
    // its own (replies/<user>/...). The test agents share one account.
    // Sparkplug B: the agents and the operator (a host) use spBv1.0/#.
    write_file(dir_ / "acl",
               "pattern read replies/%u/#\n"
               "user agent\n"
               "topic readwrite quillon/#\n"
               "topic write replies/#\n"
               "topic readwrite spBv1.0/#\n"
               "user operator\n"
               "topic read quillon/#\n"
               "topic write quillon/+/slot/+/cmd\n"
               "topic readwrite test/#\n"
               "topic readwrite spBv1.0/#\n"
               "user viewer\n"
               "topic read quillon/#\n"
               "topic readwrite test/#\n"
               "user muted\n");
    fs::create_directories(dir_ / "data");
    // As root, mosquitto would switch to the user "mosquitto", which cannot
    // read this directory: it stays root here.
    write_file(dir_ / "mosquitto.conf",
               "per_listener_settings false\n"
               "allow_anonymous false\n"
               "password_file " +
                   passwords.string() +
                   "\n"
                   "acl_file " +
                   (dir_ / "acl").string() +
                   "\n"
                   "persistence true\n"
                   "persistence_location " +
                   (dir_ / "data").string() +
                   "/\n"
                   "user root\n"
                   "max_queued_messages 100000\n"
                   "autosave_interval 1\n"
                   "autosave_on_changes true\n"
                   "listener " +
                   std::to_string(port_) +
                   " 127.0.0.1\n"
                   "listener " +
                   std::to_string(tls_port_) +
                   " 127.0.0.1\n"
                   "cafile " +
                   pki.ca.string() +
                   "\n"
                   "certfile " +
                   pki.server_cert.string() +
                   "\n"
                   "keyfile " +
                   pki.server_key.string() + "\n");
    start();
  }
  ~Broker() {
    process_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void start() {
    process_ = std::make_unique<Process>(
        std::vector<std::string>{QUILLON_MOSQUITTO, "-c", (dir_ / "mosquitto.conf").string()});
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!(port_open(port_) && port_open(tls_port_))) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("mosquitto did not start: " + process_->err());
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  // SIGTERM (saves its persistent state) or SIGKILL.
  void stop(int signal = SIGTERM) {
    process_->signal(signal);
    process_->wait();
    process_.reset();
  }

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
  std::string tls_url() const { return "mqtts://127.0.0.1:" + std::to_string(tls_port_); }
  const fs::path &dir() const { return dir_; }

  std::vector<std::string> client(const char *program, const Account &account) const {
    return {program,      "-h", "127.0.0.1",     "-p", std::to_string(port_), "-u",
            account.user, "-P", account.password};
  }

  // mosquitto_pub, to its end: exit code and stderr.
  std::pair<int, std::string> publish(const Account &account, const std::string &topic,
                                      const std::string &payload,
                                      std::vector<std::string> extra = {}) const {
    auto args = client("mosquitto_pub", account);
    args.insert(args.end(), {"-q", "1", "-t", topic, "-m", payload});
    args.insert(args.end(), extra.begin(), extra.end());
    return run_command(args);
  }

 private:
  fs::path dir_;
  int port_;
  int tls_port_;
  std::unique_ptr<Process> process_;
};

// A mosquitto_sub printing "topic payload" lines. Ready once its
// subscription is active (checked with a marker message).
class Subscriber {
 public:
  Subscriber(const Broker &broker, const Account &account, std::vector<std::string> topics,
             std::vector<std::string> extra = {}) {
    auto args = broker.client("mosquitto_sub", account);
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-v", "-t", marker_topic()});
    for (const std::string &topic : topics) args.insert(args.end(), {"-t", topic});
    process_ = std::make_unique<Process>(args);
    // Publish markers until one arrives: the subscriptions are then active.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      broker.publish(account, marker_topic(), "ready", {"-q", "0"});
      seen = process_->wait_for(
          [](const auto &lines) {
            for (const auto &line : lines) {
              if (line.rfind("test/", 0) == 0) return true;
            }
            return false;
          },
          500ms);
    }
    if (!seen) throw std::runtime_error("mosquitto_sub did not subscribe: " + process_->err());
  }

  static std::string marker_topic() { return "test/marker"; }

  // Payloads (as JSON) of the lines whose topic is `topic`.
  std::vector<nlohmann::json> messages(const std::string &topic) const {
    return parse(process_->lines(), topic);
  }
  static std::vector<nlohmann::json> parse(const std::vector<std::string> &lines,
                                           const std::string &topic) {
    std::vector<nlohmann::json> found;
    for (const std::string &line : lines) {
      if (line.size() > topic.size() && line.compare(0, topic.size() + 1, topic + " ") == 0) {
        found.push_back(nlohmann::json::parse(line.substr(topic.size() + 1), nullptr, false));
      }
    }
    return found;
  }
  std::vector<std::string> raw(const std::string &topic) const {
    std::vector<std::string> found;
    for (const std::string &line : process_->lines()) {
      if (line.size() > topic.size() && line.compare(0, topic.size() + 1, topic + " ") == 0) {
        found.push_back(line.substr(topic.size() + 1));
      }
    }
    return found;
  }
  bool wait_for(const std::string &topic,
                const std::function<bool(const std::vector<nlohmann::json> &)> &done) {
    return process_->wait_for(
        [&](const std::vector<std::string> &lines) { return done(parse(lines, topic)); });
  }
  bool wait_count(const std::string &topic, std::size_t count) {
    return wait_for(topic, [&](const auto &found) { return found.size() >= count; });
  }
  Process &process() { return *process_; }

 private:
  std::unique_ptr<Process> process_;
};

// A pacer whose time moves only when the test grants a cycle.
class StepPacer final : public Pacer {
 public:
  TimePoint now() override {
    const std::lock_guard lock(mutex_);
    return now_;
  }
  bool wait_until(TimePoint deadline) override {
    std::unique_lock lock(mutex_);
    deadlines_.push_back(deadline);
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return grants_ > 0 || pending_; });
    waiting_ = false;
    if (pending_) {
      pending_ = false;
      return true;
    }
    --grants_;
    ++consumed_;
    now_ = deadline;
    return false;
  }
  void wake() override {
    {
      const std::lock_guard lock(mutex_);
      pending_ = true;
    }
    changed_.notify_all();
  }
  // Waits until the agent has finished its first cycle.
  bool ready() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [this] { return waiting_; });
  }
  // Lets `count` more cycles run and waits until they are done.
  bool step(int count = 1) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = consumed_ + static_cast<std::uint64_t>(count);
    grants_ += count;
    changed_.notify_all();
    return changed_.wait_for(lock, kPatience, [&] { return consumed_ >= target && waiting_; });
  }
  std::vector<TimePoint> deadlines() {
    const std::lock_guard lock(mutex_);
    return deadlines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  TimePoint now_{};
  int grants_ = 0;
  std::uint64_t consumed_ = 0;
  bool pending_ = false;
  bool waiting_ = false;
  std::vector<TimePoint> deadlines_;
};

// A pacer that never waits: every cycle follows the last at once, with the
// time moved on to its deadline (an accelerated run).
class FastPacer final : public Pacer {
 public:
  TimePoint now() override { return now_; }
  bool wait_until(TimePoint deadline) override {
    now_ = deadline;
    return pending_.exchange(false);
  }
  void wake() override { pending_ = true; }

 private:
  TimePoint now_{};
  std::atomic<bool> pending_{false};
};

// The agent on its own thread, with its log lines kept.
class AgentRunner {
 public:
  AgentRunner(Options options, Pacer &pacer)
      : agent_(std::move(options), pacer, [this](const std::string &line) {
          const std::lock_guard lock(mutex_);
          log_.push_back(line);
          changed_.notify_all();
        }) {}
  void start() {
    thread_ = std::thread([this] { code_ = agent_.run(); });
  }
  ~AgentRunner() { finish(); }
  int finish() {
    agent_.stop();
    if (thread_.joinable()) thread_.join();
    return code_;
  }
  Agent &agent() { return agent_; }
  bool wait_log(const std::string &needle) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      for (const auto &line : log_) {
        if (line.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::vector<std::string> log() {
    const std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  Agent agent_;
  std::thread thread_;
  int code_ = -1;
};

// A whole profile of a Marden of firmware 0x21 with every setting 0 but
// those the test changes (channel object members, by channel).
inline nlohmann::json marden_profile(const std::array<nlohmann::json, 3> &changes = {},
                                     int ext_signal = 0) {
  nlohmann::json profile{{"version", 1},
                         {"generation", "Marden"},
                         {"firmware", 33},
                         {"ext_signal", ext_signal},
                         {"channels", nlohmann::json::array()}};
  for (int ch = 0; ch < 3; ++ch) {
    nlohmann::json channel{{"channel", ch},      {"mode", 0},
                           {"xor", 0},           {"preset", 0},
                           {"filter", 0},        {"ext_trig_mode", 0},
                           {"trigger_out", 0},   {"first_trig_position", 0},
                           {"trig_distance", 0}, {"distance_selector", 0}};
    if (changes[static_cast<std::size_t>(ch)].is_object())
      channel.update(changes[static_cast<std::size_t>(ch)]);
    profile["channels"].push_back(channel);
  }
  return profile;
}

// Options for an agent on the test broker as the agent account.
inline Options agent_options(const Broker &broker, const std::string &id) {
  Options options;
  options.broker.address = {false, "127.0.0.1", broker.port()};
  options.id = id;
  options.broker.username = kAgentAccount.user;
  options.broker.password = kAgentAccount.password;
  options.reconnect_min = 50ms;
  options.reconnect_max = 500ms;
  return options;
}

}  // namespace quillon::agent::test
