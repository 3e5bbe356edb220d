// The agent's JSON link to the broker: an MQTT 5 connection
// (broker_connection.hpp) on a network thread of its own, which subscribes
// to the command topic, republishes the retained topics after every connect
// and sends what the reading thread hands over:
//
//   - states: the latest per slot, QoS 0, dropped while the broker is away
//     (a reading that cannot be sent is stale by the next one);
//   - events: QoS 1 from a bounded queue. An event leaves the queue only when
//     the broker acknowledged it; after a lost connection every unacknowledged
//     event is sent again (at least once, in order). Events that find the
//     queue full are counted per slot and reported by a notice in the event
//     stream as soon as there is room;
//   - retained topics: the latest payload per topic, QoS 1;
//   - replies: QoS 1, with the MQTT 5 correlation data of their command.
//
// Every payload carries the MQTT 5 payload format indicator (UTF-8) and its
// content type (application/json, text/plain for the status); states also a
// message expiry. The broker's reason codes are read: a refused subscription
// or publish is logged once per topic and connection, with the reason, and
// a session taken over by another client with the same id is logged as such
// and waits the longest back-off before the next attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker_connection.hpp"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace quillon::agent {

struct IncomingCommand {
  std::string topic;
  std::string payload;
  std::string response_topic;  // MQTT 5 response topic, or empty
  std::string correlation;     // MQTT 5 correlation data, or empty
  bool retained = false;       // published with the retain flag
};

struct LinkSettings {
  BrokerSettings broker;
  std::string client_id;
  std::string status_topic;  // retained online/offline; also the will
  // A retained topic whose payload names this run (`identity_mark`): read
  // back after a reconnection, another run's payload there means that
  // another client with the same id published it, since a broker may take
  // a session over without saying so.
  std::string identity_topic;
  std::string identity_mark;
  // SCHED_FIFO for the network thread (what the system refused is logged).
  bool realtime = false;
  std::string command_filter;       // subscription for commands; empty: none
  std::size_t event_queue = 10000;  // bound of the event queue
  std::chrono::milliseconds reconnect_min{500};
  std::chrono::milliseconds reconnect_max{30000};
  std::chrono::seconds keepalive{15};
  // The largest packet the broker may send the agent (0: any): a larger
  // command never reaches it.
  std::uint32_t max_packet_bytes = 0;
  // The event topic of a slot, and the payload of the notice for `count`
  // events of a slot that found the queue full (sequence numbers first..last).
  std::function<std::string(int slot)> event_topic;
  std::function<std::string(int slot, std::uint64_t count, std::uint64_t first, std::uint64_t last)>
      drop_notice;
};

// Events of a slot that found the queue full: sequence numbers first..last.
struct DropRange {
  int slot = 0;
  std::uint64_t count = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

struct LinkStats {
  bool connected = false;         // session up (CONNACK accepted)
  std::string connected_since;    // ISO 8601 UTC of the current session; empty while down
  std::uint64_t connects = 0;     // accepted sessions so far
  std::vector<DropRange> drops;   // the latest kMaxDropRanges, oldest first
  std::size_t events_queued = 0;  // in the queue now, sent or not
  std::size_t events_queue_peak = 0;
  std::uint64_t events_acked = 0;
  std::uint64_t events_dropped = 0;  // found the queue full
  std::uint64_t states_sent = 0;
  std::uint64_t replies_sent = 0;
  std::size_t replies_queued = 0;
};

class Link final : private BrokerConnection::Owner {
 public:
  using CommandHandler = std::function<void(IncomingCommand)>;
  using Log = std::function<void(const std::string &)>;

  Link(LinkSettings settings, CommandHandler on_command, Log log);
  ~Link();
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;

  void start();

  // From any thread. Nothing here blocks on the network.
  void publish_state(int slot, const std::string &topic, std::string payload);
  void publish_event(int slot, std::uint64_t sequence, std::string payload);
  void publish_retained(const std::string &topic, std::string payload);
  void publish_reply(std::string topic, std::string payload, std::string correlation);
  // Connects again with these broker settings: the old session ends with
  // its last will (offline), the queues are kept.
  void reconfigure(const BrokerSettings &broker);
  // Wakes the network thread to send what was handed over.
  void flush();

  // Sends the events still queued (while connected), then `offline` on the
  // status topic, and disconnects cleanly; gives up waiting after `timeout`.
  void stop(std::chrono::milliseconds timeout);

  LinkStats stats() const;
  // Whether the final offline publish was acknowledged by the broker.
  bool offline_published() const;

  static constexpr std::size_t kReplyQueue = 256;
  static constexpr std::size_t kMaxDropRanges = 16;
  static constexpr int kDropLogSeconds = 10;
  // A state older than this is of no use to anyone.
  static constexpr int kStateExpirySeconds = 5;
  static constexpr std::size_t kSendWindow = 100;  // events in flight at once

 private:
  struct Event {
    int slot;
    std::uint64_t first;  // sequence number (first of a drop notice)
    std::string payload;
    int mid = 0;  // message id while in flight on this connection
    bool acked = false;
  };
  struct Reply {
    std::string topic;
    std::string payload;
    std::string correlation;
  };
  struct Retained {
    std::string payload;
    bool dirty = true;
  };
  struct Dropped {
    std::uint64_t count = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
  };

  void run();
  void pump(mosquitto *client, bool session);
  void wake() const;
  void add_drop_notices();   // with mutex_ held
  void log_drops(bool now);  // with mutex_ held
  void refused(const std::string &topic, int reason, const char *what);

  // The connection's calls, on the network thread.
  BrokerConnection::Turn turn(mosquitto *client, bool session) override;
  void prepare(mosquitto *client) override;
  std::string connected(mosquitto *client) override;
  void closed() override;
  void published(int mid, int reason) override;
  void received(const mosquitto_message &message, const mqtt5__property *properties) override;
  void subscribed(int count, const int *granted) override;

  // Its broker settings are those of the start; the connection holds the
  // current ones.
  const LinkSettings settings_;
  CommandHandler on_command_;
  Log log_;
  BrokerConnection connection_;

  mutable std::mutex mutex_;  // guards everything below it
  // Slot -> topic, payload.
  std::map<int, std::pair<std::string, std::string>> states_;
  std::deque<Event> events_;
  std::map<int, Dropped> dropped_;
  // Dropped ranges not logged yet: at most one log line per slot every
  // kDropLogSeconds, so that an overload does not flood the log.
  struct Unlogged {
    std::uint64_t count = 0;
    std::uint64_t ranges = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
  };
  std::map<int, Unlogged> unlogged_drops_;
  std::chrono::steady_clock::time_point last_drop_log_{};
  std::map<std::string, Retained> retained_;
  std::deque<Reply> replies_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stop_deadline_;
  LinkStats stats_;

  // Network thread only.
  mqtt5__property *json_properties_ = nullptr;
  mqtt5__property *text_properties_ = nullptr;
  mqtt5__property *state_properties_ = nullptr;
  std::map<int, std::string> in_flight_topics_;  // QoS 1 publishes other than events
  std::set<std::string> refused_topics_;         // logged on this connection
  // This run's identity payload reached the broker.
  bool identity_acked_ = false;
  bool offline_ok_ = false;
  bool offline_sent_ = false;
  int offline_mid_ = -1;  // the final offline publish, once sent
  bool offline_acked_ = false;
  std::thread thread_;
};

}  // namespace quillon::agent
