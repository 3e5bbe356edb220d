// How quillon-agent reaches its broker: the address, the login and the TLS
// files. The options hold one, and both of the agent's connections (the JSON
// link and the Sparkplug B node) are made with it; a SIGHUP that changes it
// moves both.
#pragma once

#include <string>

namespace quillon::agent {

struct BrokerAddress {
  bool tls = false;  // mqtts://
  std::string host;
  int port = 0;

  bool operator==(const BrokerAddress &) const = default;
};

struct BrokerSettings {
  BrokerAddress address{false, "localhost", 1883};
  std::string username;  // empty: no authentication
  std::string password;  // read from --password-file, never printed
  std::string cafile;
  std::string capath;  // used for mqtts:// when no --cafile is given
  std::string cert;
  std::string key;

  bool operator==(const BrokerSettings &) const = default;
};

}  // namespace quillon::agent
