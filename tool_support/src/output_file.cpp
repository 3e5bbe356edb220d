/*
 * Writes output so that a destination file is replaced as a whole or left as it was. The
 * constructor resolves links, checks the destination and creates a temporary file beside it;
 * callers write through stream() and then call commit(), which flushes, syncs and renames it into
 * place. Without a successful commit, the destructor deletes the temporary file. The target "-"
 * skips all file work and writes to the stream passed in.
 */
#include "quillon/output_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <system_error>
#include <utility>

namespace quillon {

namespace {

std::string error_text(int error) {
  return std::generic_category().message(error);
}

// The result can always be opened as a directory name: "a/b" gives "a", "/b" gives "/" and a plain
// "b" gives ".".
std::string directory_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char *kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Follows a chain of symbolic links to the path that is finally written;
// a link to a missing file gives that file's path.
std::string final_target(const std::string &target) {
  std::string path = target;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat status {};
    // A failed lstat also ends the walk, which is how a missing file yields its own path; the
    // constructor's stat then sorts out the other errors.
    if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    char buffer[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (length < 0) throw OutputError(target + ": cannot read the link: " + error_text(errno));
    // readlink adds no terminating null, so the string is built from the returned length.
    const std::string link(buffer, static_cast<std::size_t>(length));
    if (link.front() == '/') {
      path = link;
    } else {
      // A relative link counts from the directory that holds it: a link "a/b" to "../c" continues
      // at "a/../c".
      std::string next = directory_of(path);
      next += '/';
      next += link;
      path = std::move(next);
    }
  }
  throw OutputError(target + ": " + error_text(ELOOP));
}

// Keeps the names of several outputs in one process apart, also when threads create them at the
// same time.
std::atomic<unsigned> temporary_count{0};

// The process id in a temporary file name of ours for the file base:
// ".BASE.tmp-PID-N", with PID and N decimal; 0 for any other name.
pid_t temporary_owner(const std::string &name, const std::string &base) {
  const std::string prefix = "." + base + ".tmp-";
  if (name.compare(0, prefix.size(), prefix) != 0) return 0;
  std::size_t at = prefix.size();
  const auto digits = [&] {
    const std::size_t from = at;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
    return name.substr(from, at - from);
  };
  const std::string pid = digits();
  // At most nine digits keeps the value within a 32-bit pid_t and stol from overflowing. For the
  // base "out", ".out.tmp-123-0" gives 123, while ".out.tmp-123" gives 0.
  if (pid.empty() || pid.size() > 9 || at == name.size() || name[at] != '-') return 0;
  ++at;
  if (digits().empty() || at != name.size()) return 0;
  return static_cast<pid_t>(std::stol(pid));
}

// Removes the temporary files a killed run (SIGKILL, a crash) left for the
// same destination: only names of our pattern for this file, and only when
// the process that made them no longer exists.
void remove_abandoned(const std::string &directory, const std::string &base) {
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    const pid_t owner = temporary_owner(name, base);
    // Files carrying our own process id may belong to another OutputFile still being written. Zero
    // and below must never reach kill, where they address process groups.
    if (owner <= 0 || owner == getpid()) continue;
    if (kill(owner, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
    struct stat status {};
    // lstat looks at the entry itself, so a symbolic link with a matching name is left alone.
    if (lstat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        status.st_uid == geteuid()) {
      unlink(entry.path().c_str());
    }
  }
}

}  // namespace

// Keeps a pointer to standard_output, which must therefore outlive this object. If the constructor
// throws, the destructor does not run, so each failure after the temporary file exists removes it
// here.
OutputFile::OutputFile(const std::string &target, std::ostream &standard_output)
    : target_(target), standard_output_(&standard_output) {
  if (target == "-") return;
  if (target.empty()) throw OutputError("an empty file name");
  destination_ = final_target(target);
  struct stat status {};
  const bool exists = stat(destination_.c_str(), &status) == 0;
  if (!exists && errno != ENOENT) {
    throw OutputError(target + ": cannot use it: " + error_text(errno));
  }
  if (exists) {
    if (!S_ISREG(status.st_mode)) {
      throw OutputError(target + ": " + kind_of(status.st_mode) +
                        ", not a regular file; only a regular file is replaced");
    }
    // Tested apart from access(), which can succeed for root whatever the mode bits say. A rename
    // needs write permission on the directory, not on the file, so it would replace a read-only
    // file.
    if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
      throw OutputError(target + ": the file is read-only");
    }
    if (access(destination_.c_str(), W_OK) != 0) {
      throw OutputError(target + ": cannot write it: " + error_text(errno));
    }
  }
  const std::string directory = directory_of(destination_);
  remove_abandoned(directory, base_of(destination_));
  for (int attempt = 0;; ++attempt) {
    // The temporary file shares the destination's directory because rename cannot move a file
    // across file systems.
    temporary_ = directory + "/." + base_of(destination_) + ".tmp-" + std::to_string(getpid()) +
                 "-" + std::to_string(temporary_count.fetch_add(1));
    // Created with 0666 less the umask, as any new file; an existing file's
    // mode (and owner, for root) is carried over below.
    const int fd = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (exists) {
        // fchmod is needed because the umask also trims the mode passed to open.
        if (fchmod(fd, status.st_mode & 07777) != 0 ||
            (geteuid() == 0 && fchown(fd, status.st_uid, status.st_gid) != 0)) {
          // Saved first, since close and unlink may overwrite errno.
          const int error = errno;
          close(fd);
          unlink(temporary_.c_str());
          temporary_.clear();
          throw OutputError(target + ": cannot keep its mode: " + error_text(error));
        }
      }
      close(fd);
      break;
    }
    // O_EXCL reports a taken name as EEXIST; the next round draws a new number, for at most 101
    // tries. Other errors end the loop at once.
    if (errno != EEXIST || attempt == 100) {
      const int error = errno;
      temporary_.clear();
      std::string message = target;
      message += ": cannot write in " + directory;
      message += ": " + error_text(error);
      throw OutputError(message);
    }
  }
  file_.open(temporary_, std::ios::binary | std::ios::trunc);
  if (!file_) {
    const int error = errno;
    unlink(temporary_.c_str());
    temporary_.clear();
    throw OutputError(target + ": cannot write it: " + error_text(error));
  }
}

OutputFile::~OutputFile() {
  // An empty temporary_ means there is no file to remove, as with standard output.
  if (!temporary_.empty() && !committed_) {
    file_.close();
    unlink(temporary_.c_str());
  }
}

std::ostream &OutputFile::stream() {
  if (is_standard_output()) return *standard_output_;
  return file_;
}

std::string OutputFile::description() const {
  return is_standard_output() ? std::string("standard output") : target_;
}

void OutputFile::check() {
  check_written(stream(), description());
}

// The order matters: data must be flushed, closed and synced before the rename, or a crash could
// leave the destination with incomplete content. A throw before the rename succeeds leaves
// committed_ false, so the old file stays and the destructor removes the temporary one.
void OutputFile::commit() {
  check();
  if (is_standard_output() || committed_) return;
  file_.close();
  if (!file_) throw OutputError("writing " + target_ + " failed: " + error_text(errno));
  // The file stream offers no portable access to its descriptor, so the file is reopened for
  // fsync, which also covers data written through other descriptors.
  const int fd = open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) {
    const int error = errno;
    if (fd >= 0) close(fd);
    throw OutputError("writing " + target_ + " failed: " + error_text(error));
  }
  close(fd);
  if (std::rename(temporary_.c_str(), destination_.c_str()) != 0) {
    throw OutputError("writing " + target_ + " failed: " + error_text(errno));
  }
  committed_ = true;
  // The rename itself is made durable with the directory.
  const int directory =
      open(directory_of(destination_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    fsync(directory);
    close(directory);
  }
}

void check_written(std::ostream &stream, const std::string &name) {
  // Cleared so that an old, unrelated error is not named as the reason. A stream that had already
  // failed is not flushed, and the message then ends without a reason.
  errno = 0;
  if (stream) stream.flush();
  if (!stream) {
    const int error = errno;
    throw OutputError("writing " + name + " failed" +
                      (error != 0 ? ": " + error_text(error) : std::string()));
  }
}

}  // namespace quillon
