// quillon-agent on a real mosquitto broker on loopback.
//
// BM_AgentEightSlots: one agent in this process serving 8 emulated modules
// at 50 readings per second (argument 1: with --realtime); a subscriber in
// this process takes every state.
// Reports the agent's CPU time per slot reading and the latency from the
// reading to the subscriber (p50, p99), both measured exactly: the reading's
// time comes from the agent's reading hook, the arrival's from the
// subscriber's callback, on the same steady clock.
//
// BM_Plant/K: K quillon-agent processes (each with its own private simulated
// backplane of three modules) at 50 readings per second against one broker,
// and one subscriber to everything. Reports messages per second through the
// broker, latency from the state's timestamp (wall clock, millisecond
// resolution) to arrival, and the CPU of the agents, the broker and the
// subscriber, in percent of one core.
//
// Run: build/release/bin/bench_agent_mqtt (about a minute; needs mosquitto).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent.hpp"
#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/emu/vorell_module.hpp"

extern char **environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto kRun = 10s;  // measured time per case

// The zeroed sin_port makes bind pick an unused port, which getsockname then reads back. The
// socket is closed before returning so that the broker can bind the same number.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Takes args by value because argv needs writable char pointers, which stay valid until
// posix_spawnp returns. The log is opened for appending, so several children can share one file.
pid_t spawn(std::vector<std::string> args, const std::string &log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char *> argv;
  for (auto &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits until the process has exited, which also reaps it; ~Broker relies on this before it
// deletes the directory the broker uses.
void finish(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// utime + stime of a process in seconds.
double process_cpu(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or brackets, so parsing starts after
  // the last ')'. Skipping two characters lands on field 3, hence the loop's first index.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  // The kernel gives both fields in clock ticks: at 100 ticks per second, 250 ticks are 2.5 s.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The thread must not have been joined yet, since its handle is used to find its CPU clock.
double thread_cpu(pthread_t thread) {
  clockid_t id;
  pthread_getcpuclockid(thread, &id);
  timespec t{};
  clock_gettime(id, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// User plus system time of the whole process, all threads together; callers subtract the
// subscriber's thread.
double self_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

struct Broker {
  fs::path dir;
  int port = free_port();
  pid_t pid = -1;
  Broker() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // literal.
    char pattern[] = "/tmp/quillon-bench-XXXXXX";
    dir = mkdtemp(pattern);
    // The temporary stream closes at the end of this statement, so the configuration is on file
    // before the broker starts.
    std::ofstream(dir / "m.conf")
        << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
        << "user root\nmax_queued_messages 100000\nset_tcp_nodelay true\n";
    pid = spawn({"/usr/sbin/mosquitto", "-c", (dir / "m.conf").string()},
                (dir / "broker.log").string());
    // Gives the broker time to listen before a Subscriber connects.
    std::this_thread::sleep_for(300ms);
  }
  ~Broker() {
    finish(pid);
    fs::remove_all(dir);
  }
};

// Sorts its own copy and takes the sample at the rounded-down rank, without interpolation: with
// 500 values, p = 0.99 gives 494.01 and so index 494. p = 1.0 gives the maximum, and no samples
// give 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

// A subscriber on its own loop thread (so that its CPU time is its own).
class Subscriber {
 public:
  using OnMessage = std::function<void(const mosquitto_message *)>;
  Subscriber(int port, const std::string &filter, OnMessage on_message)
      : on_message_(std::move(on_message)) {
    // The client keeps this pointer for its callbacks, so the object must stay at one address
    // while the client lives.
    client_ = mosquitto_new(nullptr, true, this);
    mosquitto_message_callback_set(client_,
                                   [](mosquitto *, void *self, const mosquitto_message *m) {
                                     static_cast<Subscriber *>(self)->on_message_(m);
                                   });
    mosquitto_connect(client_, "127.0.0.1", port, 30);
    mosquitto_subscribe(client_, nullptr, filter.c_str(), 0);
    // Started last, when the callback and client are in place. Callbacks run on this thread, so
    // whatever they share with the benchmark needs a lock or an atomic.
    thread_ = std::thread([this] { mosquitto_loop_forever(client_, 100, 1); });
  }
  ~Subscriber() {
    // Disconnecting makes the loop return, without which the join would wait forever; the client
    // is destroyed only once no thread uses it.
    mosquitto_disconnect(client_);
    thread_.join();
    mosquitto_destroy(client_);
  }
  double cpu() { return thread_cpu(thread_.native_handle()); }

 private:
  OnMessage on_message_;
  mosquitto *client_ = nullptr;
  std::thread thread_;
};

void BM_AgentEightSlots(benchmark::State &state) {
  mosquitto_lib_init();
  auto &backplane = zuksdk::Backplane::instance();
  for (int slot = 0; slot < 8; ++slot) {
    std::shared_ptr<zuksdk::emu::EmulatedModule> module;
    if (slot % 2 == 0) {
      module = std::make_shared<zuksdk::emu::MardenModule>();
    } else {
      module = std::make_shared<zuksdk::emu::VorellModule>();
    }
    for (int ch = 0; ch < 3; ++ch) module->set_speed(ch, 500 + 100 * ch);
    backplane.install(slot, module);
  }
  Broker broker;
  std::mutex mutex;
  // Readings whose message has not arrived yet, by slot and sequence number. The agent's hook adds
  // an entry and the subscriber's callback removes it.
  std::map<std::pair<int, std::uint64_t>, Clock::time_point> taken;
  std::vector<double> latencies;
  std::atomic<bool> measuring{false};
  // Declared after the data its callback captures, so it is destroyed first and its thread has
  // ended before that data goes away.
  Subscriber subscriber(broker.port, "quillon/bench/slot/+/state", [&](const mosquitto_message *m) {
    // Taken before parsing and locking, so neither counts as latency.
    const auto now = Clock::now();
    if (!measuring) return;
    const auto message = nlohmann::json::parse(std::string(
        static_cast<const char *>(m->payload), static_cast<std::size_t>(m->payloadlen)));
    const std::lock_guard lock(mutex);
    const auto it = taken.find({message["slot"].get<int>(), message["seq"].get<std::uint64_t>()});
    // A reading taken before measuring began has no entry, so its late message is ignored.
    if (it != taken.end()) {
      latencies.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
      taken.erase(it);
    }
  });

  quillon::agent::Options options;
  options.broker.address = {false, "127.0.0.1", broker.port};
  options.id = "bench";
  options.rate = 50;
  options.slots = std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7};
  options.realtime = state.range(0) != 0;
  quillon::agent::RealPacer pacer;
  quillon::agent::Agent agent(options, pacer, [](const std::string &) {});
  agent.on_reading = [&](int slot, std::uint64_t seq, Clock::time_point at) {
    if (!measuring) return;
    const std::lock_guard lock(mutex);
    taken[{slot, seq}] = at;
  };
  // run() occupies this thread until stop() is called below.
  std::thread reader([&] { agent.run(); });

  for (auto _ : state) {
    std::this_thread::sleep_for(2s);  // connected and steady
    const auto readings_before = agent.stats().readings;
    // What remains is the CPU time of every thread but the subscriber's, so parsing the messages
    // is not charged to the agent.
    const double cpu_before = self_cpu() - subscriber.cpu();
    measuring = true;
    std::this_thread::sleep_for(kRun);
    measuring = false;
    const double cpu = self_cpu() - subscriber.cpu() - cpu_before;
    const auto readings = agent.stats().readings - readings_before;
    // A callback that passed the measuring check before it was cleared may still be adding a
    // latency.
    const std::lock_guard lock(mutex);
    state.counters["readings_per_s"] =
        static_cast<double>(readings) / std::chrono::duration<double>(kRun).count();
    // For example, 4000 readings (8 slots at 50 per second for 10 s) costing 0.2 s of CPU give 50
    // us per reading and 2 percent of a core.
    state.counters["agent_cpu_us_per_reading"] = cpu * 1e6 / static_cast<double>(readings);
    state.counters["agent_cpu_percent_of_core"] =
        100.0 * cpu / std::chrono::duration<double>(kRun).count();
    state.counters["latency_p50_ms"] = percentile(latencies, 0.50);
    state.counters["latency_p99_ms"] = percentile(latencies, 0.99);
    state.counters["latency_max_ms"] = percentile(latencies, 1.0);
    state.counters["delivered"] = static_cast<double>(latencies.size());
  }
  agent.stop();
  // The agent's thread must be over before the modules are taken away; the next case then installs
  // its own.
  reader.join();
  backplane.clear();
  backplane.install_default_population();
}
// Argument 1: the agent with --realtime.
BENCHMARK(BM_AgentEightSlots)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

double wall_ms_now() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "2026-12-16T21:02:26.169Z" as milliseconds since the epoch.
double iso_ms(const std::string &text) {
  std::tm tm{};
  // Parsing stops at the decimal point, since the format has no fraction.
  strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  const double seconds = static_cast<double>(timegm(&tm));
  // Characters 20 to 22 are the milliseconds, "169" in the example above, so the text must have
  // this fixed layout; substr throws if it is shorter than 20 characters.
  return seconds * 1000.0 + std::stod(text.substr(20, 3));
}

void BM_Plant(benchmark::State &state) {
  const int agents = static_cast<int>(state.range(0));
  mosquitto_lib_init();
  Broker broker;
  std::mutex mutex;
  std::vector<double> latencies;
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> measuring{false};
  Subscriber subscriber(broker.port, "quillon/#", [&](const mosquitto_message *m) {
    if (!measuring) return;
    // Counts messages on every topic, while latencies come only from those ending in "/state".
    ++received;
    const std::string topic = m->topic;
    // The length test comes first because size() - 6 would wrap around on a shorter topic and make
    // compare throw.
    if (topic.size() < 6 || topic.compare(topic.size() - 6, 6, "/state") != 0) return;
    const double now = wall_ms_now();
    const auto message = nlohmann::json::parse(std::string(
        static_cast<const char *>(m->payload), static_cast<std::size_t>(m->payloadlen)));
    const std::lock_guard lock(mutex);
    latencies.push_back(now - iso_ms(message["time"].get<std::string>()));
  });
  std::vector<pid_t> pids;
  for (int i = 0; i < agents; ++i) {
    // Each agent gets an id of its own, ctl0, ctl1 and so on, which keeps them apart on the one
    // broker.
    pids.push_back(
        spawn({QUILLON_AGENT_PATH, "--broker", "mqtt://127.0.0.1:" + std::to_string(broker.port),
               "--id", "ctl" + std::to_string(i), "--rate", "50"},
              (broker.dir / "agents.log").string()));
  }
  for (auto _ : state) {
    // Start-up and connecting stay outside the measured time.
    std::this_thread::sleep_for(3s);
    std::vector<double> before;
    for (const pid_t pid : pids) before.push_back(process_cpu(pid));
    const double broker_before = process_cpu(broker.pid);
    const double subscriber_before = subscriber.cpu();
    measuring = true;
    std::this_thread::sleep_for(kRun);
    measuring = false;
    const double seconds = std::chrono::duration<double>(kRun).count();
    double agents_cpu = 0;
    // before[i] belongs to pids[i]. The agents must still be running here, as their times are read
    // from /proc.
    for (std::size_t i = 0; i < pids.size(); ++i) agents_cpu += process_cpu(pids[i]) - before[i];
    const std::lock_guard lock(mutex);
    state.counters["messages_per_s"] = static_cast<double>(received) / seconds;
    // Three modules at 50 readings per second: 5 agents should give 750. messages_per_s can exceed
    // this, as it also counts topics other than state.
    state.counters["expected_per_s"] = agents * 3 * 50;
    state.counters["latency_p50_ms"] = percentile(latencies, 0.50);
    state.counters["latency_p99_ms"] = percentile(latencies, 0.99);
    state.counters["agents_cpu_percent"] = 100.0 * agents_cpu / seconds;
    state.counters["agent_cpu_percent_each"] = 100.0 * agents_cpu / seconds / agents;
    state.counters["broker_cpu_percent"] =
        100.0 * (process_cpu(broker.pid) - broker_before) / seconds;
    state.counters["subscriber_cpu_percent"] =
        100.0 * (subscriber.cpu() - subscriber_before) / seconds;
  }
  // The agents end while the broker is still up; the subscriber and then the broker follow as the
  // function's locals are destroyed.
  for (const pid_t pid : pids) finish(pid);
}
// The argument is the number of agent processes. One iteration is enough, because the body itself
// measures over the fixed time kRun.
BENCHMARK(BM_Plant)
    ->Arg(1)
    ->Arg(5)
    ->Arg(20)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
