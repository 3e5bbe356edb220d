// The capture library's C interface: what it refuses, its CSV text, and one
// real capture of the emulated Marden in slot 0 (bounds loose enough for a
// loaded machine: no assertion on how late anything was).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quillon_capture.h"
#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/marden_module.hpp"

namespace {

// Exercises the capture library through its C functions, first on configurations and hand-filled
// structs, then on live captures of slot 0. valid() gives a configuration that passes the check,
// its unset fields zero, and the tests change fields from there. A live capture is started, waited
// for, asked for its summary, info and end, then closed, while collect gathers the samples in a
// Collected that must outlive it. The backplane is shared by the whole process, so a test that
// replaces the module in slot 0 installs the default population again.
quillon_capture_config valid() {
  quillon_capture_config config{};
  config.slot = 0;
  config.channels = 7;
  config.rate = 1000;
  config.count = 100;
  return config;
}

// One way to spoil the configuration from valid(). The lambdas capture nothing, so they convert to
// the plain function pointer, and `what` also becomes the test's name.
struct BadConfig {
  const char *what;
  void (*change)(quillon_capture_config &);
};

class Check : public testing::TestWithParam<BadConfig> {};

// Start has to run the same check as quillon_capture_check: it returns null and copies the same
// reason into the caller's buffer. The change starts from a valid configuration, so the refusal
// can be put down to that change.
TEST_P(Check, RefusesWithAOneLineReason) {
  quillon_capture_config config = valid();
  GetParam().change(config);
  const char *reason = quillon_capture_check(&config);
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(std::string(reason).find('\n'), std::string::npos);
  char error[200] = "";
  char notice[200] = "";
  EXPECT_EQ(
      quillon_capture_start(&config, nullptr, nullptr, error, sizeof error, notice, sizeof notice),
      nullptr);
  EXPECT_STREQ(error, reason);
}

INSTANTIATE_TEST_SUITE_P(
    Config, Check,
    testing::Values(BadConfig{"slot -1", [](quillon_capture_config &c) { c.slot = -1; }},
                    BadConfig{"slot 8", [](quillon_capture_config &c) { c.slot = 8; }},
                    BadConfig{"no channel", [](quillon_capture_config &c) { c.channels = 0; }},
                    BadConfig{"channel 3", [](quillon_capture_config &c) { c.channels = 8; }},
                    BadConfig{"rate 0", [](quillon_capture_config &c) { c.rate = 0; }},
                    BadConfig{"rate 10001", [](quillon_capture_config &c) { c.rate = 10001; }},
                    BadConfig{"no sample", [](quillon_capture_config &c) { c.count = 0; }},
                    BadConfig{"a second over 24 h",
                              [](quillon_capture_config &c) { c.count = 1000ULL * 86400 + 1; }},
                    BadConfig{"unknown option", [](quillon_capture_config &c) { c.options = 16; }},
                    BadConfig{"no such CPU",
                              [](quillon_capture_config &c) {
                                // valid() leaves options at 0, so the pin option has to be set
                                // with the CPU number; otherwise the case would not ask for
                                // pinning at all.
                                c.options = QUILLON_CAPTURE_PIN_CPU;
                                c.cpu = 1024;
                              }},
                    BadConfig{"unknown start", [](quillon_capture_config &c) { c.start_on = 3; }},
                    BadConfig{"start channel 3",
                              [](quillon_capture_config &c) {
                                // Start channel 3 is one past the last channel, 2. The index start
                                // is chosen with it because valid() leaves start_on at 0.
                                c.start_on = QUILLON_CAPTURE_START_INDEX;
                                c.start_channel = 3;
                              }}),
    [](const testing::TestParamInfo<BadConfig> &info) {
      // GoogleTest takes letters, digits and underscores in a parameter name, so other characters
      // become underscores: "slot -1" turns into "slot__1". The results must stay distinct, which
      // a new case has to respect.
      std::string name = info.param.what;
      for (char &c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// The count limit depends on the rate: it is 24 hours of samples, so 10000 per second allows
// 864,000,000. The refused case above is one sample past the same limit at 1000 per second,
// 86,400,001.
TEST(Check, AcceptsTheLimits) {
  quillon_capture_config config = valid();
  config.rate = 10000;
  config.count = 10000ULL * 86400;
  EXPECT_EQ(quillon_capture_check(&config), nullptr);
  config.rate = 1;
  config.count = 1;
  EXPECT_EQ(quillon_capture_check(&config), nullptr);
}

// Slot 5 is within the accepted range, so the configuration check passes and the refusal comes
// from looking for the module. The test relies on the default population leaving that slot empty.
// It also passes a null notice buffer of size 0.
TEST(Start, AnEmptySlotIsRefusedByName) {
  quillon_capture_config config = valid();
  config.slot = 5;
  char error[200] = "";
  EXPECT_EQ(quillon_capture_start(&config, nullptr, nullptr, error, sizeof error, nullptr, 0),
            nullptr);
  EXPECT_STREQ(error,
               "slot 5 is empty: zuk_DetectModule(slot 5) returned Failed (-1), no module answers");
}

// Slot 1 holds a Vorell in the default population. The option itself is valid, so this refusal
// depends on the module found and not on the configuration alone.
TEST(Start, LatchesOnAVorellAreRefused) {
  quillon_capture_config config = valid();
  config.slot = 1;
  config.options = QUILLON_CAPTURE_LATCHES;
  char error[200] = "";
  EXPECT_EQ(quillon_capture_start(&config, nullptr, nullptr, error, sizeof error, nullptr, 0),
            nullptr);
  EXPECT_NE(std::string(error).find("need a Marden"), std::string::npos) << error;
}

// Calls the function twice: with a null buffer of size 0 to learn the length, then with room for
// that length and the terminating zero. The last resize drops the terminator, so the string
// compares equal to plain text.
std::string header_text(const quillon_capture_config &config, const quillon_capture_info &info) {
  const int length = quillon_capture_csv_header(&config, &info, nullptr, 0);
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  quillon_capture_csv_header(&config, &info, text.data(), text.size());
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// Measures first and writes second, as header_text does, so a row of any width fits whatever
// channels and options are chosen.
std::string row_text(const quillon_capture_config &config, const quillon_capture_sample &sample) {
  const int length = quillon_capture_csv_row(&config, &sample, nullptr, 0);
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  quillon_capture_csv_row(&config, &sample, text.data(), text.size());
  text.resize(static_cast<std::size_t>(length));
  return text;
}

TEST(Csv, HeaderLinesThenTheColumnsOfTheChosenChannelsAndOptions) {
  quillon_capture_config config = valid();
  // The channel field is a bit mask: 0b101 picks channels 0 and 2, so the expected header has no
  // ch1 columns.
  config.channels = 0b101;
  config.rate = 250;
  config.options = QUILLON_CAPTURE_LATCHES | QUILLON_CAPTURE_LEVELS;
  quillon_capture_info info{};
  info.slot = 3;
  info.generation = 1;
  info.firmware = 0x21;
  info.started = 1;
  // The fraction is .123999999 and the header must show .123: the time is cut to milliseconds,
  // where rounding would give .124.
  info.start_unix_ns = 1'700'000'000'123'999'999;  // 2023-11-14T22:13:20.123999999Z
  EXPECT_EQ(header_text(config, info),
            "# slot: 3\n# generation: Marden\n# firmware: 0x21\n"
            "# start: 2023-11-14T22:13:20.123Z\n# rate: 250\n"
            "sample,deadline_ns,wake_ns,done_ns,late,skipped,lost,failed,"
            "ch0_position,ch0_index_latched,ch0_trigger_latched,ch0_a,ch0_b,ch0_z,"
            "ch2_position,ch2_index_latched,ch2_trigger_latched,ch2_a,ch2_b,ch2_z\n");
  // Generation 0 prints as Vorell, and firmware 4 is padded to two hex digits. The rfind from
  // position 0 compares just the beginning of the text, so the lines after the firmware are left
  // open here.
  info.generation = 0;
  info.firmware = 4;
  config.options = 0;
  EXPECT_EQ(
      header_text(config, info).rfind("# slot: 3\n# generation: Vorell\n# firmware: 0x04\n", 0),
      0U);
}

TEST(Csv, RowsOfATakenALateAndALostSample) {
  quillon_capture_config config = valid();
  // Channels 1 and 2 with levels but no latches give four columns each: position, a, b and z. That
  // makes eight channel fields after the eight common ones.
  config.channels = 0b110;
  config.options = QUILLON_CAPTURE_LEVELS;
  quillon_capture_sample sample{};
  sample.index = 41;
  sample.deadline_ns = 41'000'000;
  sample.wake_ns = 41'000'052;
  sample.done_ns = 41'003'000;
  // The smallest 32-bit value is written as a difference because 2147483648 does not fit an int,
  // so negating that literal would give a wider type.
  sample.position[1] = -2147483647 - 1;
  sample.position[2] = 77;
  sample.line_a[1] = 1;
  sample.line_z[2] = 1;
  EXPECT_EQ(row_text(config, sample),
            "41,41000000,41000052,41003000,0,0,0,0,-2147483648,1,0,0,77,0,0,1\n");
  // The flags fill separate columns, here late and failed. A failed read still prints its times
  // and positions, unlike the lost and skipped rows below.
  sample.flags = QUILLON_CAPTURE_LATE | QUILLON_CAPTURE_READ_FAILED;
  EXPECT_EQ(row_text(config, sample),
            "41,41000000,41000052,41003000,1,0,0,1,-2147483648,1,0,0,77,0,0,1\n");
  quillon_capture_sample lost{};
  lost.index = 42;
  lost.deadline_ns = 42'000'000;
  // A row without a reading has -1 for both times, and these print as empty fields, not as -1. The
  // eight channel fields stay empty too, so the number of columns is the same as in a row with
  // data.
  lost.wake_ns = -1;
  lost.done_ns = -1;
  lost.flags = QUILLON_CAPTURE_OVERFLOW;
  EXPECT_EQ(row_text(config, lost), "42,42000000,,,0,0,1,0,,,,,,,,\n");
  // A skipped sample sets late and skipped but not lost; lost stands for the overflow flag alone.
  lost.flags = QUILLON_CAPTURE_LATE | QUILLON_CAPTURE_SKIPPED;
  EXPECT_EQ(row_text(config, lost), "42,42000000,,,1,1,0,0,,,,,,,,\n");
}

// The return value is the full length even when the text is cut, as with snprintf, so a caller can
// detect the cut. Of the 8 bytes, 7 hold text and the last holds the terminator.
TEST(Csv, ATooSmallBufferIsCutAndTerminatedButTheLengthIsWhole) {
  quillon_capture_config config = valid();
  quillon_capture_sample sample{};
  const std::string whole = row_text(config, sample);
  char small[8];
  EXPECT_EQ(quillon_capture_csv_row(&config, &sample, small, sizeof small),
            static_cast<int>(whole.size()));
  EXPECT_EQ(std::string(small), whole.substr(0, 7));
}

TEST(Summary, OneLineWithEveryFigure) {
  quillon_capture_summary summary{};
  summary.samples = 5000;
  // Chosen to round up across the decimal point: with three decimals 999.9996 prints as 1000.000.
  summary.achieved_rate = 999.9996;
  // The two missed deadlines include the skipped one, which the text shows in brackets and does
  // not add on top.
  summary.missed = 2;
  summary.skipped = 1;
  summary.stalls = 1;
  summary.longest_stall = 1;
  summary.overflowed = 1;
  summary.lateness_p50_us = 53;
  summary.lateness_p99_us = 180;
  summary.lateness_max_us = 2400;
  char text[300];
  quillon_capture_summary_text(&summary, text, sizeof text);
  EXPECT_STREQ(
      text,
      "samples: 5000, achieved rate: 1000.000 Hz, missed deadlines: 2 (1 skipped), stalls: 1 "
      "(longest 1 rows), lost "
      "to a full buffer: 1, wake-up lateness p50 53 us, p99 180 us, max 2400 us");
}

// ---- One real capture -------------------------------------------------------

struct Collected {
  // Held by collect while it writes the fields below. The tests read them without the lock, but
  // not before the capture has been waited for and closed.
  std::mutex mutex;
  int begins = 0;
  // Records whether no sample had arrived yet at the latest begin call. Together with begins == 1
  // it proves that the begin call came before the samples.
  bool begun_first = false;
  quillon_capture_info info{};
  std::vector<quillon_capture_sample> samples;
};

// The sample callback given to quillon_capture_start, with `user` pointing at a Collected. A call
// with count 0 announces the start and carries the info; other calls append their samples, so the
// order of the vector is the order of delivery.
void collect(void *user, const quillon_capture_info *info, const quillon_capture_sample *samples,
             size_t count) {
  auto &collected = *static_cast<Collected *>(user);
  const std::lock_guard lock(collected.mutex);
  if (count == 0) {
    ++collected.begins;
    collected.begun_first = collected.samples.empty();
    collected.info = *info;
    return;
  }
  collected.samples.insert(collected.samples.end(), samples, samples + count);
}

// Can be asked while the capture runs, when the reason is QUILLON_CAPTURE_END_RUNNING, as well as
// after its end. The tests call it before quillon_capture_close.
quillon_capture_end end_of(const quillon_capture *capture) {
  quillon_capture_end end{};
  quillon_capture_get_end(capture, &end);
  return end;
}

// Waits until the capture has handed over at least `samples` samples.
void wait_for_samples(quillon_capture *capture, std::uint64_t samples) {
  // The sample count is the only way out of this loop, so the capture must be long enough to reach
  // it. The short timed wait serves as the pause between polls.
  for (;;) {
    quillon_capture_summary progress{};
    quillon_capture_get_summary(capture, &progress);
    if (progress.samples >= samples) return;
    quillon_capture_wait(capture, 2);
  }
}

TEST(RealCapture, EveryDeadlineOfTheEmulatedMardenOnceInOrder) {
  quillon_capture_config config = valid();
  config.channels = 0b011;
  config.rate = 1000;
  // 300 samples at 1000 per second have their deadlines at 0 to 299 ms after the start.
  config.count = 300;
  config.options = QUILLON_CAPTURE_LATCHES | QUILLON_CAPTURE_LEVELS;
  Collected collected;
  char error[200] = "";
  quillon_capture *capture =
      quillon_capture_start(&config, collect, &collected, error, sizeof error, nullptr, 0);
  ASSERT_NE(capture, nullptr) << error;
  // A return of 1 means that the capture has ended, so the summary read next is final. Both it and
  // the info are fetched before the close.
  ASSERT_EQ(quillon_capture_wait(capture, -1), 1);
  quillon_capture_summary summary{};
  quillon_capture_get_summary(capture, &summary);
  quillon_capture_info info{};
  quillon_capture_get_info(capture, &info);
  quillon_capture_close(capture);

  EXPECT_EQ(collected.begins, 1);
  EXPECT_TRUE(collected.begun_first);
  EXPECT_EQ(collected.info.generation, 1);
  EXPECT_EQ(collected.info.firmware, 0x21);
  EXPECT_EQ(info.started, 1);
  EXPECT_EQ(info.start_unix_ns, collected.info.start_unix_ns);
  ASSERT_EQ(collected.samples.size(), 300U);
  EXPECT_EQ(summary.samples, 300U);
  EXPECT_EQ(summary.finished, 1);
  EXPECT_EQ(summary.stopped, 0);
  EXPECT_EQ(summary.read_failures, 0U);
  bool moved = false;
  for (std::size_t k = 0; k < collected.samples.size(); ++k) {
    const quillon_capture_sample &sample = collected.samples[k];
    // Skipped and overflowed samples keep their place in the sequence, so index equals k even on a
    // loaded machine. The deadline is computed from the index, k times 1,000,000 ns, and does not
    // drift with late wake-ups.
    ASSERT_EQ(sample.index, k);
    EXPECT_EQ(sample.deadline_ns, static_cast<std::int64_t>(k) * 1'000'000);
    // These rows have no reading, so their times and positions say nothing about the order of
    // waking and finishing.
    if ((sample.flags & (QUILLON_CAPTURE_OVERFLOW | QUILLON_CAPTURE_SKIPPED)) != 0) continue;
    EXPECT_GE(sample.wake_ns, sample.deadline_ns);
    EXPECT_GE(sample.done_ns, sample.wake_ns);
    EXPECT_EQ(sample.position[2], 0) << "channel 2 is not captured";
    // Any change from the first position is enough. An exact count would depend on when the
    // samples were really taken.
    moved = moved || sample.position[0] != collected.samples[0].position[0];
  }
  EXPECT_TRUE(moved) << "the emulated encoder of channel 0 turns";
}

TEST(RealCapture, AStopEndsItEarlyWithEverySampleTakenHandedOver) {
  quillon_capture_config config = valid();
  config.rate = 100;
  // An hour at 100 samples per second, 360,000 in all, so the capture cannot complete before the
  // stop arrives.
  config.count = std::uint64_t{100} * 3600;
  Collected collected;
  char error[200] = "";
  quillon_capture *capture =
      quillon_capture_start(&config, collect, &collected, error, sizeof error, nullptr, 0);
  ASSERT_NE(capture, nullptr) << error;
  wait_for_samples(capture, 5);
  quillon_capture_stop(capture);
  // More samples may be taken between the stop and the real end, so the totals are read after this
  // wait and not compared with the 5 waited for above.
  ASSERT_EQ(quillon_capture_wait(capture, -1), 1);
  quillon_capture_summary summary{};
  quillon_capture_get_summary(capture, &summary);
  const quillon_capture_end end = end_of(capture);
  quillon_capture_close(capture);
  EXPECT_EQ(summary.stopped, 1);
  EXPECT_EQ(end.reason, QUILLON_CAPTURE_END_STOPPED);
  // A stop leaves no sample in doubt, in contrast to the unplug below, where the last ones stay
  // unconfirmed.
  EXPECT_EQ(end.confirmed, end.samples);
  EXPECT_EQ(std::string(end.text),
            "stopped after " + std::to_string(summary.samples) + " of 360000 samples");
  EXPECT_GE(summary.samples, 5U);
  EXPECT_LT(summary.samples, 100U * 3600);
  ASSERT_EQ(collected.samples.size(), summary.samples);
  for (std::size_t k = 0; k < collected.samples.size(); ++k) {
    ASSERT_EQ(collected.samples[k].index, k);
  }
}

TEST(RealCapture, AnUnplugFromAnotherThreadEndsItWithNoRowInventedAndTheLastOnesFlagged) {
  quillon_capture_config config = valid();
  config.channels = 0b001;
  config.rate = 1000;
  config.count = std::uint64_t{1000} * 60;
  Collected collected;
  char error[200] = "";
  quillon_capture *capture =
      quillon_capture_start(&config, collect, &collected, error, sizeof error, nullptr, 0);
  ASSERT_NE(capture, nullptr) << error;
  EXPECT_EQ(end_of(capture).reason, QUILLON_CAPTURE_END_RUNNING);
  // Waits for 50 samples before pulling the module, which is what makes the lower bound on
  // end.samples hold. It polls with a sleep because the main thread is the one blocked in
  // quillon_capture_wait.
  std::thread unplugger([capture] {
    for (;;) {
      quillon_capture_summary progress{};
      quillon_capture_get_summary(capture, &progress);
      if (progress.samples >= 50) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Installing a null module empties the slot, which is how the unplug is simulated.
    zuksdk::Backplane::instance().install(0, nullptr);
  });
  const bool finished = quillon_capture_wait(capture, 30'000) == 1;
  // The join comes before the slot is filled again; otherwise a late unplug could empty it
  // afterwards and spoil the tests that follow. It also precedes the assertion, since leaving the
  // test with a joinable thread would terminate the program.
  unplugger.join();
  zuksdk::Backplane::instance().install_default_population();
  ASSERT_TRUE(finished) << "the capture did not notice the unplug";
  quillon_capture_summary summary{};
  quillon_capture_get_summary(capture, &summary);
  const quillon_capture_end end = end_of(capture);
  quillon_capture_close(capture);

  EXPECT_EQ(end.reason, QUILLON_CAPTURE_END_MODULE_GONE);
  EXPECT_EQ(end.started, 1);
  EXPECT_NE(std::string(end.text).find("slot 0: no module answers"), std::string::npos) << end.text;
  EXPECT_EQ(summary.stopped, 0);
  ASSERT_EQ(collected.samples.size(), end.samples);
  EXPECT_GE(end.samples, 50U);
  EXPECT_LT(end.samples, config.count) << "the rows stop at the check that failed";
  EXPECT_LE(end.confirmed, end.samples);
  // At 1 kHz the check runs every 10 samples: at most that many are suspect.
  EXPECT_LE(end.samples - end.confirmed, QUILLON_CAPTURE_PRESENCE_EVERY(config.rate));
  std::uint64_t suspect = 0;
  for (std::size_t k = 0; k < collected.samples.size(); ++k) {
    const quillon_capture_sample &sample = collected.samples[k];
    ASSERT_EQ(sample.index, k);
    const bool read = (sample.flags & (QUILLON_CAPTURE_OVERFLOW | QUILLON_CAPTURE_SKIPPED)) == 0;
    const bool flagged = (sample.flags & QUILLON_CAPTURE_UNCONFIRMED) != 0;
    // Exactly the samples read at or after the last successful check are flagged. With confirmed
    // 50 and samples 57, rows 50 to 56 carry the flag, except those that were skipped or lost and
    // so read nothing.
    EXPECT_EQ(flagged, read && k >= end.confirmed) << k;
    if (flagged) {
      EXPECT_NE(sample.flags & QUILLON_CAPTURE_READ_FAILED, 0U) << k;
      ++suspect;
    }
  }
  // Unconfirmed rows count as read failures, and the equality shows that no earlier row was
  // counted as one.
  EXPECT_EQ(summary.read_failures, suspect);
}

// A power cycle of the Marden during the capture, never seen unplugged: the
// capture ends at the next check with the module reset.
TEST(RealCapture, APowerCycleEndsItWithTheModuleReset) {
  // The test keeps its own pointer to the installed module so that it can reset it during the
  // capture. The module goes in before the start, because the reset is judged against the moment
  // the capture opened it.
  auto marden = std::make_shared<zuksdk::emu::MardenModule>(zuksdk::emu::SteadyClock::shared());
  zuksdk::Backplane::instance().install(0, marden);
  quillon_capture_config config = valid();
  config.channels = 0b001;
  config.rate = 1000;
  config.count = std::uint64_t{1000} * 60;
  Collected collected;
  char error[200] = "";
  quillon_capture *capture =
      quillon_capture_start(&config, collect, &collected, error, sizeof error, nullptr, 0);
  ASSERT_NE(capture, nullptr) << error;
  wait_for_samples(capture, 20);
  marden->power_up_reset();
  const bool finished = quillon_capture_wait(capture, 30'000) == 1;
  const quillon_capture_end end = end_of(capture);
  quillon_capture_close(capture);
  // Restored before the assertions, so a failed one does not leave this test's module in slot 0
  // for later tests.
  zuksdk::Backplane::instance().install_default_population();
  ASSERT_TRUE(finished) << "the capture did not notice the power cycle";
  EXPECT_EQ(end.reason, QUILLON_CAPTURE_END_MODULE_RESET);
  EXPECT_EQ(std::string(end.text).rfind("module reset (powered up): slot 0: the Marden was powered "
                                        "up since it was opened",
                                        0),
            0U)
      << end.text;
  EXPECT_LT(end.samples, config.count);
  EXPECT_LE(end.samples - end.confirmed, QUILLON_CAPTURE_PRESENCE_EVERY(config.rate));
}

TEST(RealCapture, ALatchStartThatNeverSeesItsLatchEndsAtTheTimeoutWithNoSample) {
  // A Marden whose encoders stand still: no index pulse ever comes.
  auto still =
      std::make_shared<zuksdk::emu::MardenModule>(std::make_shared<zuksdk::emu::ManualClock>());
  zuksdk::Backplane::instance().install(0, still);
  quillon_capture_config config = valid();
  config.rate = 1000;
  config.start_on = QUILLON_CAPTURE_START_INDEX;
  config.start_channel = 1;
  // The manual clock behind this module is never advanced, so the latch cannot come and the 60 ms
  // timeout has to end the wait.
  config.start_timeout_ms = 60;
  Collected collected;
  char error[200] = "";
  // The timeout runs from inside the start, which may take a while on a
  // busy machine: the wait is measured from before it.
  const auto began = std::chrono::steady_clock::now();
  quillon_capture *capture =
      quillon_capture_start(&config, collect, &collected, error, sizeof error, nullptr, 0);
  ASSERT_NE(capture, nullptr) << error;
  ASSERT_EQ(quillon_capture_wait(capture, 30'000), 1);
  const auto waited = std::chrono::steady_clock::now() - began;
  const quillon_capture_end end = end_of(capture);
  quillon_capture_info info{};
  quillon_capture_get_info(capture, &info);
  quillon_capture_close(capture);
  zuksdk::Backplane::instance().install_default_population();

  // Only a lower bound is checked, because a busy machine may take longer than 60 ms but must not
  // give up sooner.
  EXPECT_GE(waited, std::chrono::milliseconds(60));
  EXPECT_EQ(end.reason, QUILLON_CAPTURE_END_START_TIMEOUT);
  EXPECT_EQ(end.started, 0);
  EXPECT_EQ(end.samples, 0U);
  EXPECT_STREQ(end.text, "no index latch on channel 1 within 60 ms: no sample taken");
  EXPECT_EQ(info.started, 0);
  // The begin call belongs to a real start, so a timed-out capture never calls the callback, not
  // even with count 0.
  EXPECT_EQ(collected.begins, 0);
  EXPECT_TRUE(collected.samples.empty());
  // The header of a capture that never started says so.
  EXPECT_NE(header_text(config, info).find("# start: none (the capture did not start)\n"),
            std::string::npos);
}

// Runs with no callback and no error or notice buffer, all of which may be null. The 20 samples
// take about 10 ms, and a complete capture confirms them all and leaves the end text empty.
TEST(RealCapture, ACompleteCaptureSaysSo) {
  quillon_capture_config config = valid();
  config.rate = 2000;
  config.count = 20;
  quillon_capture *capture =
      quillon_capture_start(&config, nullptr, nullptr, nullptr, 0, nullptr, 0);
  ASSERT_NE(capture, nullptr);
  ASSERT_EQ(quillon_capture_wait(capture, -1), 1);
  const quillon_capture_end end = end_of(capture);
  quillon_capture_close(capture);
  EXPECT_EQ(end.reason, QUILLON_CAPTURE_END_COMPLETE);
  EXPECT_EQ(end.samples, 20U);
  EXPECT_EQ(end.confirmed, 20U);
  EXPECT_STREQ(end.text, "");
}

}  // namespace
