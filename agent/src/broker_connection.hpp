// One MQTT connection of quillon-agent to its broker, with what the JSON link
// and the Sparkplug B node do alike; each of them owns one and keeps only
// what is its own (topics, queues, will, births).
//
// The connection runs on its owner's network thread, in run(): it makes a
// fresh libmosquitto client for every attempt (so nothing the library held
// for a dead connection outlives it), logs in, sets up TLS with peer
// verification, connects, and drives the network loop. A failed attempt or
// a lost session is logged with its cause and the wait before the next
// attempt, which starts at reconnect_min and doubles up to reconnect_max; a
// session taken over by another client with the same id waits the longest.
// A failed TLS handshake is examined by one of its own (tls_probe.hpp) that
// names the cause; an unresolvable host is named as such.
//
// New broker settings (a SIGHUP) are taken between two turns: the session
// ends with its last will on the old broker and the next attempt goes to
// the new one at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "broker_settings.hpp"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace quillon::agent {

enum class MqttVersion { V311, V5 };

// What a connection is, beside the broker settings; fixed for its life.
struct ConnectionSetup {
  std::string client_id;
  MqttVersion version = MqttVersion::V5;
  std::string log_prefix;  // put before every line this connection logs
  std::chrono::milliseconds reconnect_min{500};
  std::chrono::milliseconds reconnect_max{30000};
  std::chrono::seconds keepalive{15};
  // MQTT 5: the largest packet the broker may send this client, declared in
  // the CONNECT; the broker drops a larger message for this client before
  // it goes out. 0: none declared (and MQTT 3.1.1 cannot declare one).
  std::uint32_t max_packet_bytes = 0;
};

class BrokerConnection {
 public:
  // What the owner wants after its turn.
  enum class Next {
    Run,      // the network pass; new settings and new attempts as they come
    Closing,  // the owner is ending the session: the network pass only (none
              // without a client: then it is Finish)
    Leave,    // end the session cleanly (DISCONNECT), the next attempt after the
              // shortest wait
    Finish,   // end the session cleanly, if there is one, and return from run()
  };
  struct Turn {
    Next next = Next::Run;
    std::string why;  // for Leave: the reason logged
  };

  // The owner's side, called on the network thread from run().
  class Owner {
   public:
    // Once per pass of the loop, before the network: sends what was handed
    // over and decides how to go on. `client` is null between attempts;
    // `session` is whether the broker accepted the connection.
    virtual Turn turn(mosquitto *client, bool session) = 0;
    // A fresh client before it connects: the will and the owner's options.
    virtual void prepare(mosquitto *client) = 0;
    // The broker accepted the connection: subscriptions and the like. What
    // it returns ends the line that logs the connection.
    virtual std::string connected(mosquitto *client) = 0;
    // The client of the attempt or session was destroyed.
    virtual void closed() = 0;
    virtual void published(int mid, int reason);
    virtual void received(const mosquitto_message &message, const mqtt5__property *properties);
    virtual void subscribed(int count, const int *granted);

   protected:
    ~Owner() = default;
  };

  BrokerConnection(BrokerSettings settings, ConnectionSetup setup,
                   std::function<void(const std::string &)> log);
  ~BrokerConnection();
  BrokerConnection(const BrokerConnection &) = delete;
  BrokerConnection &operator=(const BrokerConnection &) = delete;

  // The network loop, until the owner's turn says Finish.
  void run(Owner &owner);

  // From any thread: connect again with these settings (when they differ).
  void reconfigure(BrokerSettings settings);
  // From any thread: ends the wait of the network loop, for a new turn.
  void wake() const;

  // Network thread only.
  // "broker HOST:PORT", as the log names it.
  std::string broker_text() const;
  // Another client with the same id took the session over: the next
  // attempt waits the longest back-off.
  void note_taken_over() { taken_over_ = true; }
  bool taken_over() const { return taken_over_; }
  const std::string &client_id() const { return setup_.client_id; }

 private:
  bool open();
  // The largest packet this client takes, as a CONNECT property.
  void declare_max_packet();
  void step();
  void take_new_settings();
  // Destroys the client; the owner forgets the session.
  void drop_client();
  // Drops the client and schedules the next attempt, logging why.
  void close(const std::string &why);
  void disconnect_cleanly();
  void wait_for_retry();
  std::string taken_over_text() const;

  static void on_connect(mosquitto *, void *, int, int, const mqtt5__property *);
  static void on_disconnect(mosquitto *, void *, int, const mqtt5__property *);
  static void on_publish(mosquitto *, void *, int, int, const mqtt5__property *);
  static void on_message(mosquitto *, void *, const mosquitto_message *, const mqtt5__property *);
  static void on_subscribe(mosquitto *, void *, int, int, const int *, const mqtt5__property *);

  const ConnectionSetup setup_;
  const std::function<void(const std::string &)> log_;
  int wake_fd_ = -1;

  mutable std::mutex mutex_;
  std::optional<BrokerSettings> pending_;  // guarded by mutex_

  // Network thread only.
  BrokerSettings settings_;
  Owner *owner_ = nullptr;
  mosquitto *client_ = nullptr;
  bool session_ = false;
  bool taken_over_ = false;
  std::string last_error_;
  std::chrono::steady_clock::time_point connect_started_;
  std::chrono::milliseconds backoff_{0};
  std::chrono::steady_clock::time_point retry_at_;
};

}  // namespace quillon::agent
