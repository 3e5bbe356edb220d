// Child processes and named shared backplanes for the multi-process tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

namespace harness {

// `${TMPDIR:-/tmp}/quillon-test-<test name>-<pid>`; the segment and its lock
// file are removed when the object goes.
class NamedBackplane {
 public:
  NamedBackplane() {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char &c : name) {
      if (c == '/') c = '_';
    }
    const char *tmp = std::getenv("TMPDIR");
    path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quillon-test-" + name +
           "-" + std::to_string(::getpid());
    remove();
  }
  ~NamedBackplane() { remove(); }
  NamedBackplane(const NamedBackplane &) = delete;
  NamedBackplane &operator=(const NamedBackplane &) = delete;

  void remove() const {
    std::remove(path.c_str());
    ::rmdir(path.c_str());
    std::remove((path + ".lock").c_str());
  }

  std::string path;
};

// The environment of this process with QUILLON_BACKPLANE set to `backplane`.
inline std::vector<std::string> environment_with(const std::string &backplane) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("QUILLON_BACKPLANE=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("QUILLON_BACKPLANE=" + backplane);
  return env;
}

// A child with its stdout and stderr on pipes.
class Child {
 public:
  Child(const std::vector<std::string> &args, const std::string &backplane) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const auto env_strings = environment_with(backplane);
    std::vector<char *> envp;
    for (const auto &e : env_strings) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(out_);
    ::close(err_);
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  pid_t pid() const { return pid_; }

  // Reads stdout until `line` appears or the child closes it.
  bool wait_for_line(const std::string &line) {
    std::string seen;
    char c = 0;
    while (::read(out_, &c, 1) == 1) {
      if (c == '\n') {
        if (seen == line) return true;
        seen.clear();
      } else {
        seen += c;
      }
    }
    return false;
  }

  // Waits for the end; the exit code, or 128 + signal.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Everything left on stdout and stderr (call after the child ended).
  std::string out() { return drain(out_); }
  std::string err() { return drain(err_); }

 private:
  static std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
};

struct Result {
  int code;
  std::string out;
  std::string err;
};

// Runs a child to its end. Reads its output before waiting, so a child that
// writes much cannot block on a full pipe.
inline Result run(const std::vector<std::string> &args, const std::string &backplane) {
  Child child(args, backplane);
  std::string out = child.out();
  std::string err = child.err();
  return {child.wait(), out, err};
}

}  // namespace harness
