/*
 * Turns stderr lines into one-line JSON objects along two paths that share json_diagnostic.
 * JsonLineBuffer gathers characters in line_ and converts them for a C++ stream when a newline
 * arrives. StderrRelay puts a pipe in place of file descriptor 2 and has a thread convert what
 * comes out, so text written straight to the descriptor is covered too. On both paths an
 * unfinished last line is converted only at the end.
 */
#include "json_stderr.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

namespace quillon::cli {

namespace {

constexpr std::string_view kOwnProgram = "quillon-cli";

// Without indentation the result stays on one line. Invalid UTF-8 is replaced, where the default
// handler would throw.
std::string compact(const nlohmann::ordered_json &object) {
  return object.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

bool writes_whole(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

std::string json_diagnostic(std::string_view line) {
  // The brace test is needed because accept() also takes bare numbers, strings and arrays.
  if (line.starts_with('{') && nlohmann::json::accept(line)) return std::string(line);
  const std::size_t colon = line.find(": ");
  const std::string_view program = line.substr(0, colon);
  if (colon == std::string_view::npos || program.empty() ||
      program.find_first_of(" \t") != std::string_view::npos) {
    return compact({{"warning", line}});
  }
  std::string_view text = line.substr(colon + 2);
  std::string kind = program == kOwnProgram ? "note" : "warning";
  // For "quillon-cli: warning: slot 2" the kind starts as "note", then the match makes it
  // "warning" and leaves "slot 2" as the text.
  for (const std::string_view said : {"note", "warning"}) {
    if (text.starts_with(said) && text.substr(said.size()).starts_with(": ")) {
      kind = std::string(said);
      text.remove_prefix(said.size() + 2);
    }
  }
  nlohmann::ordered_json object;
  object["program"] = program;
  object[kind] = text;
  return compact(object);
}

// No put area is ever set, so every character written to the stream arrives here.
JsonLineBuffer::int_type JsonLineBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char character = traits_type::to_char_type(c);
  if (character != '\n') {
    line_ += character;
    return c;
  }
  target_ << json_diagnostic(line_) << '\n';
  line_.clear();
  return target_ ? c : traits_type::eof();
}

int JsonLineBuffer::sync() {
  target_.flush();
  return target_ ? 0 : -1;
}

void JsonLineBuffer::finish() {
  if (!line_.empty()) target_ << json_diagnostic(line_) << '\n';
  line_.clear();
  target_.flush();
}

StderrRelay::StderrRelay() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  original_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (original_ < 0 || ::dup2(ends[1], STDERR_FILENO) < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    if (original_ >= 0) ::close(original_);
    // The destructor takes -1 to mean that no relay runs, and then neither joins nor closes.
    original_ = -1;
    return;
  }
  ::close(ends[1]);
  read_end_ = ends[0];
  // Signals stay with the main thread, which waits for them (watch, capture).
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  // A new thread inherits its creator's mask, so the blocking must surround the creation.
  pthread_sigmask(SIG_SETMASK, &all, &before);
  thread_ = std::thread([this] { relay(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

StderrRelay::~StderrRelay() {
  if (original_ < 0) return;
  // Text still buffered after the descriptor is restored would reach the real stderr unconverted.
  std::cerr.flush();
  std::fflush(stderr);
  // The pipe's last write end closes: the relay reads to its end and stops.
  ::dup2(original_, STDERR_FILENO);
  // The thread uses both descriptors until it returns, so they are closed only after the join.
  thread_.join();
  ::close(read_end_);
  ::close(original_);
}

void StderrRelay::relay() const {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(read_end_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      writes_whole(original_, json_diagnostic(std::string_view(pending).substr(0, end)) + "\n");
      pending.erase(0, end + 1);
    }
  }
  if (!pending.empty()) writes_whole(original_, json_diagnostic(pending) + "\n");
}

}  // namespace quillon::cli
