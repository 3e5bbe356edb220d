/*
 * Works out why a TLS connection to the broker fails by making one itself. tls_problem opens a TCP
 * connection, sets up certificate checking with the given CA paths and host, runs one handshake
 * and turns the outcome into a sentence. Where the certificate was the cause, verify_problem picks
 * the words from OpenSSL's verify code. No application data is sent, and the socket is closed on
 * each path that opened one.
 */
#include "tls_probe.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

namespace quillon::agent {

namespace {

// A TCP connection with send and receive time-outs; -1 when none is made.
int connect_tcp(const std::string &host, int port) {
  // The zeroed hints leave the address family open, so IPv4 and IPv6 addresses are both looked up.
  // They are tried in the order getaddrinfo gives them, and the first that connects wins.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo *at = found; at != nullptr && fd < 0; at = at->ai_next) {
    fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    // Set before connect, because on Linux the send time-out also bounds the connect itself. The
    // same two limits later keep SSL_connect from waiting forever on a port that accepts but stays
    // silent.
    const timeval patience{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    if (connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

// A literal address is matched against the IP entries of a certificate and a name against its host
// names, so tls_problem has to know which one it was given.
bool is_ip_address(const std::string &host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

std::string verify_problem(long result, const std::string &host) {
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "the broker's certificate is not signed by a known CA (give its CA with --cafile)";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "the broker's certificate is not for the host name \"" + host +
             "\" (the host of --broker must be one its certificate names)";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "the broker's certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "the broker's certificate is not valid yet (is this machine's clock right?)";
    default:
      return std::string("the broker's certificate was refused: ") +
             X509_verify_cert_error_string(result);
  }
}

}  // namespace

std::string tls_problem(const std::string &host, int port, const std::string &cafile,
                        const std::string &capath) {
  const int fd = connect_tcp(host, port);
  if (fd < 0) return "no connection to " + host + ":" + std::to_string(port);
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                                  &SSL_CTX_free);
  if (!context) {
    close(fd);
    return "cannot set up TLS";
  }
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(context.get(), cafile.empty() ? nullptr : cafile.c_str(),
                                capath.empty() ? nullptr : capath.c_str());
  const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
  // The SSL object does not take ownership of a descriptor set this way, so fd is closed by hand
  // at the end.
  SSL_set_fd(ssl.get(), fd);
  X509_VERIFY_PARAM *param = SSL_get0_param(ssl.get());
  if (is_ip_address(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    // Tells a server with several certificates which one to present. The extension carries only
    // host names, so it is left out for a literal address.
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  }
  // The branches below read the oldest entry of this thread's error queue. An entry left by an
  // earlier call, such as loading the CA files, would otherwise be taken for the handshake's
  // error.
  ERR_clear_error();
  const int rc = SSL_connect(ssl.get());
  std::string problem;
  if (rc == 1) {
    problem =
        "the handshake succeeded here: the broker refused the client certificate or the "
        "connection later";
  } else if (const long result = SSL_get_verify_result(ssl.get()); result != X509_V_OK) {
    problem = verify_problem(result, host);
  } else if (ERR_GET_REASON(ERR_peek_error()) != SSL_R_CERTIFICATE_VERIFY_FAILED) {
    // No certificate came back: the other end does not speak TLS (a plain
    // MQTT listener drops the connection or answers with bytes that are no
    // TLS record).
    problem = "port " + std::to_string(port) + " of " + host +
              " is not a TLS listener (is it the broker's plain MQTT port? mqtts:// needs the TLS "
              "one, mqtt:// the plain one)";
  } else {
    char text[256];
    ERR_error_string_n(ERR_peek_error(), text, sizeof text);
    problem = std::string("the handshake failed: ") + text;
  }
  close(fd);
  return problem;
}

}  // namespace quillon::agent
