// Test harness of the Sparkplug B edge node: a mosquitto broker of its own
// on a free loopback port (restartable on the same port), an outside client
// that keeps every spBv1.0 message and decodes it with the project's own
// payload classes, and a feeder that does what the agent does for the node
// (open the slots, check presence, read, carry out DCMD writes), one cycle
// whenever the test asks.
#pragma once

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_ports.hpp"
#include "proto/sparkplug_b.pb.h"
#include "quillon/presence.hpp"
#include "sparkplug/node.hpp"

namespace quillon::agent::sparkplug::test {

namespace fs = std::filesystem;
namespace wire = quillon::sparkplug::wire;
using test_support::free_port;
using test_support::port_open;
using namespace std::chrono_literals;

// Every wait is bounded by this; none asserts a duration.
inline constexpr auto kPatience = 30s;

// A child process with the test's environment; killed when destroyed.
class Child {
 public:
  // `args[0]` is a full path. The child is killed when the test process
  // dies, whatever way.
  explicit Child(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("cannot start " + args[0]);
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait();
    }
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  void signal(int number) const { kill(pid_, number); }
  // Exit code, or 128 + signal.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// mosquitto on a free loopback port, anonymous, no persistence.
class Broker {
 public:
  Broker() : port_(free_port()) {
    const char *tmp = std::getenv("TMPDIR");
    std::string dir =
        std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/quillon-sparkplug-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    // Persistent, saved at every change, QoS 0 messages queued for a client
    // that is away: a client's subscription outlives a killed broker.
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "mosquitto.conf")
        << "listener " << port_ << " 127.0.0.1\n"
        << "allow_anonymous true\n"
        << "persistence true\n"
        << "persistence_location " << (dir_ / "data").string() << "/\n"
        << "autosave_interval 1\n"
        << "autosave_on_changes true\n"
        << "queue_qos0_messages true\n"
        << "max_queued_messages 100000\n"
        << "user root\n";
    start();
  }
  ~Broker() {
    process_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  Broker(const Broker &) = delete;
  Broker &operator=(const Broker &) = delete;

  void start() {
    process_ = std::make_unique<Child>(
        std::vector<std::string>{QUILLON_MOSQUITTO, "-c", (dir_ / "mosquitto.conf").string()});
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!port_open(port_)) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("mosquitto did not start");
      std::this_thread::sleep_for(20ms);
    }
  }
  void stop(int signal) {
    process_->signal(signal);
    process_->wait();
    process_.reset();
  }
  int port() const { return port_; }

 private:
  fs::path dir_;
  int port_;
  std::unique_ptr<Child> process_;
};

struct Received {
  std::string topic;
  std::string payload;
  bool retain = false;
  std::string type() const {  // NBIRTH, DDATA, ...
    const auto first = topic.find('/', topic.find('/') + 1);
    return topic.substr(first + 1, topic.find('/', first + 1) - first - 1);
  }
  wire::Payload decoded() const {
    wire::Payload payload_message;
    if (!payload_message.ParseFromString(payload))
      throw std::runtime_error("not a Sparkplug B payload on " + topic);
    return payload_message;
  }
};

// An outside MQTT client: keeps every message of spBv1.0/#, publishes.
class Client {
 public:
  // A persistent client keeps its session (and what is queued for it) at
  // the broker while it is away.
  // `user` and `password` log in on a broker that asks for them.
  explicit Client(int port, const std::string &id = "sparkplug-test-host", bool persistent = false,
                  const char *user = nullptr, const char *password = nullptr) {
    mosquitto_lib_init();
    client_ = mosquitto_new(id.c_str(), !persistent, this);
    if (user != nullptr) mosquitto_username_pw_set(client_, user, password);
    mosquitto_connect_callback_set(client_, [](mosquitto *client, void *self, int rc) {
      if (rc != 0) return;
      mosquitto_subscribe(client, nullptr, "spBv1.0/#", 1);
      auto *me = static_cast<Client *>(self);
      const std::lock_guard lock(me->mutex_);
      ++me->connects_;
    });
    mosquitto_subscribe_callback_set(client_, [](mosquitto *, void *self, int, int, const int *) {
      auto *me = static_cast<Client *>(self);
      {
        const std::lock_guard lock(me->mutex_);
        ++me->subscribed_;
      }
      me->changed_.notify_all();
    });
    mosquitto_message_callback_set(
        client_, [](mosquitto *, void *self, const mosquitto_message *message) {
          auto *me = static_cast<Client *>(self);
          Received received{message->topic, {}, message->retain};
          if (message->payloadlen > 0)
            received.payload.assign(static_cast<const char *>(message->payload),
                                    static_cast<std::size_t>(message->payloadlen));
          {
            const std::lock_guard lock(me->mutex_);
            me->messages_.push_back(std::move(received));
          }
          me->changed_.notify_all();
        });
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
    mosquitto_connect_async(client_, "127.0.0.1", port, 10);
    mosquitto_loop_start(client_);
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kPatience, [this] { return subscribed_ > 0; }))
      throw std::runtime_error("the test client did not subscribe");
  }
  ~Client() {
    // The network thread ends by itself once the client is disconnected.
    // Cancelling it instead (force) could stop it halfway through a message
    // it had just allocated, which then leaks.
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  void publish(const std::string &topic, const std::string &payload, int qos = 1,
               bool retain = false) {
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), qos, retain);
  }
  std::vector<Received> messages() const {
    const std::lock_guard lock(mutex_);
    return messages_;
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    messages_.clear();
  }
  bool wait_for(const std::function<bool(const std::vector<Received> &)> &done,
                std::chrono::milliseconds patience = kPatience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return done(messages_); });
  }
  // Waits until a message of the topic arrived; the last one.
  std::optional<Received> wait_topic(const std::string &topic,
                                     std::chrono::milliseconds patience = kPatience) {
    std::optional<Received> found;
    wait_for(
        [&](const std::vector<Received> &all) {
          for (const Received &r : all)
            if (r.topic == topic) found = r;
          return found.has_value();
        },
        patience);
    return found;
  }

 private:
  mosquitto *client_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> messages_;
  int connects_ = 0;
  int subscribed_ = 0;
};

// What the agent does for the node, one cycle at a time on the caller's
// thread: presence check, open, read, DCMD writes, health.
class Feeder {
 public:
  Feeder(NodeSettings settings, std::vector<int> slots) : slots_(std::move(slots)) {
    node_ = std::make_unique<Node>(
        std::move(settings),
        [this](int slot, const quillon::SlotChange &change) -> std::optional<std::string> {
          const auto it = modules_.find(slot);
          if (it == modules_.end()) return "no module answers in slot " + std::to_string(slot);
          ++writes_;
          return apply_write(it->second.opened(), change);
        },
        [] {},
        [this](const std::string &line) {
          const std::lock_guard lock(mutex_);
          log_.push_back(line);
        });
  }
  ~Feeder() { node_->stop(2s); }
  Feeder(const Feeder &) = delete;
  Feeder &operator=(const Feeder &) = delete;

  void start() {
    cycle();
    node_->start();
  }
  void cycle() {
    for (const int slot : slots_) {
      const auto it = modules_.find(slot);
      if (it != modules_.end()) {
        if (it->second.check().state != quillon::PresenceCheck::State::Present) {
          modules_.erase(it);
          node_->module_gone(slot);
          continue;
        }
        std::array<quillon::ChannelReading, 3> channels{};
        std::array<std::optional<quillon::LineLevels>, 3> lines{};
        for (int ch = 0; ch < 3; ++ch) {
          channels[static_cast<std::size_t>(ch)] = quillon::read_channel(slot, ch);
          lines[static_cast<std::size_t>(ch)] = quillon::read_lines(slot, ch);
        }
        node_->reading(slot, channels, lines);
      } else if (auto module = quillon::attach_slot(slot)) {
        modules_.emplace(slot, quillon::PresenceCheck(*module));
        node_->module_present(*module);
      }
    }
    node_->process_writes();
    NodeHealth health;
    health.commands_done = writes_;
    node_->health(health);
  }
  // Runs cycles until `done` holds for the client's messages.
  bool run_until(Client &client, const std::function<bool(const std::vector<Received> &)> &done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      cycle();
      if (client.wait_for(done, 20ms)) return true;
    }
    return false;
  }
  Node &node() { return *node_; }
  std::vector<std::string> log() const {
    const std::lock_guard lock(mutex_);
    return log_;
  }
  bool logged(const std::string &needle) const {
    for (const std::string &line : log())
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  std::vector<int> slots_;
  std::map<int, quillon::PresenceCheck> modules_;
  std::uint64_t writes_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::unique_ptr<Node> node_;
};

inline NodeSettings test_settings(int port, const std::string &node = "line4") {
  NodeSettings settings;
  settings.broker.address = {false, "127.0.0.1", port};
  settings.group = "plant1";
  settings.node_id = node;
  settings.version = "test";
  settings.reconnect_min = 50ms;
  settings.reconnect_max = 200ms;
  return settings;
}

// The metrics of a payload by name (births) or alias (data).
inline const wire::Metric *metric_named(const wire::Payload &payload, const std::string &name) {
  for (const wire::Metric &metric : payload.metrics())
    if (metric.name() == name) return &metric;
  return nullptr;
}

}  // namespace quillon::agent::sparkplug::test
