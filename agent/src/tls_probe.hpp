// Why a TLS connection to the broker failed, in the operator's words. The
// MQTT client library only says that TLS failed; this makes one handshake of
// its own with the same CA settings and host name and reads what went wrong:
// the broker's certificate not signed by a known CA, issued for another host
// name, expired or not yet valid, or a port that does not speak TLS at all.
#pragma once

#include <string>

namespace quillon::agent {

// One phrase, e.g. "the broker's certificate is not for the host name
// \"localhost\"". Blocks for at most a few seconds.
std::string tls_problem(const std::string &host, int port, const std::string &cafile,
                        const std::string &capath);

}  // namespace quillon::agent
