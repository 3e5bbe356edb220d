// A capture in one process, its module unplugged through the shared
// backplane by another: the capture ends there, hands over no row after the
// check that failed and flags the rows read since the last good one.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "process_harness.hpp"
#include "quillon_capture.h"
#include "zuksdk/shared_backplane.hpp"

namespace {

TEST(UnplugFromAnotherProcess, EndsTheCaptureWithTheModuleGoneAndNoRowInvented) {
  harness::NamedBackplane backplane;
  harness::Child capture({CAPTURE_CLIENT}, backplane.path);
  ASSERT_TRUE(capture.wait_for_line("started")) << capture.err();
  // Let it take a few hundred samples, then pull the module out.
  ::usleep(300'000);
  zuksdk::SharedBackplane::open(backplane.path)->unplug(0);
  EXPECT_EQ(capture.wait(), 0) << capture.err();

  std::istringstream out(capture.out());
  int reason = -1;
  unsigned long long samples = 0;
  unsigned long long confirmed = 0;
  unsigned long long flagged = 0;
  unsigned long long skipped_after = 0;
  out >> reason >> samples >> confirmed >> flagged >> skipped_after;
  std::string text;
  std::getline(out >> std::ws, text);
  EXPECT_EQ(reason, QUILLON_CAPTURE_END_MODULE_GONE) << text;
  EXPECT_GT(samples, 0U);
  EXPECT_LT(samples, 60'000U) << "the capture went on after the module left";
  // A row skipped on a busy machine was never read, so it has no read to
  // flag: it keeps its skipped flag.
  EXPECT_EQ(flagged + skipped_after, samples - confirmed)
      << "every row read after the last good check is flagged";
  EXPECT_LE(samples - confirmed, QUILLON_CAPTURE_PRESENCE_EVERY(1000));
  EXPECT_NE(text.find("slot 0: no module answers"), std::string::npos) << text;
}

}  // namespace
