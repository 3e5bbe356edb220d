// A capture in a process of its own, for the test of a module unplugged by
// another process: slot 0, channel 0, 1000 samples per second for at most a
// minute, on whatever backplane QUILLON_BACKPLANE gives it. Prints "started"
// once deadline 0 is fixed, then at the end one line:
//   <reason> <samples handed over> <confirmed> <rows flagged unconfirmed and failed>
//   <rows after the confirmed ones that were skipped (no read to flag)>
// and the end's text on the next line. Exit 0 when the capture ran.
#include <cstdio>
#include <mutex>
#include <vector>

#include "quillon_capture.h"

namespace {
struct Rows {
  std::mutex mutex;
  std::vector<quillon_capture_sample> samples;
};

void collect(void *user, const quillon_capture_info * /*info*/,
             const quillon_capture_sample *samples, size_t count) {
  auto &rows = *static_cast<Rows *>(user);
  if (count == 0) {
    std::puts("started");
    std::fflush(stdout);
    return;
  }
  const std::lock_guard lock(rows.mutex);
  rows.samples.insert(rows.samples.end(), samples, samples + count);
}
}  // namespace

int main() {
  quillon_capture_config config{};
  config.slot = 0;
  config.channels = 1;
  config.rate = 1000;
  config.count = 60'000;
  Rows rows;
  char error[200] = "";
  quillon_capture *capture =
      quillon_capture_start(&config, collect, &rows, error, sizeof error, nullptr, 0);
  if (capture == nullptr) {
    std::fprintf(stderr, "%s\n", error);
    return 1;
  }
  quillon_capture_wait(capture, -1);
  quillon_capture_end end{};
  quillon_capture_get_end(capture, &end);
  quillon_capture_close(capture);
  unsigned long long flagged = 0;
  unsigned long long skipped_after = 0;
  const unsigned both = QUILLON_CAPTURE_UNCONFIRMED | QUILLON_CAPTURE_READ_FAILED;
  for (const auto &sample : rows.samples) {
    if ((sample.flags & both) == both) ++flagged;
    if (sample.index >= end.confirmed && (sample.flags & QUILLON_CAPTURE_SKIPPED) != 0)
      ++skipped_after;
  }
  std::printf("%d %llu %llu %llu %llu\n%s\n", end.reason,
              static_cast<unsigned long long>(rows.samples.size()),
              static_cast<unsigned long long>(end.confirmed), flagged, skipped_after, end.text);
  return 0;
}
