// quillon-cli capture run in-process over the emulated modules the service
// starts with (slot 0 a Marden, slot 1 a Vorell, slots 3 to 7 empty).
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli.hpp"

namespace {

// Never asks to stop, or asks at the given poll.
class FakeStop final : public quillon::cli::StopSignal {
 public:
  // The default 0 means no stop at all. With 3, the first two polls answer false and the third and
  // later ones true.
  explicit FakeStop(int stop_at_poll = 0) : stop_at_poll_(stop_at_poll) {}
  void arm() override { armed = true; }
  // Returns at once and ignores the time given, so the number of polls decides when the stop
  // comes. With stop_at_poll_ at 0 the left side ends the test and polls is not counted.
  bool wait_until(std::chrono::steady_clock::time_point) override {
    return stop_at_poll_ != 0 && ++polls >= stop_at_poll_;
  }
  // Tests read this to learn whether a run got as far as arming the signals; a run refused early
  // must leave it false.
  bool armed = false;
  int polls = 0;

 private:
  int stop_at_poll_;
};

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs the command in this process and collects the exit code and both streams. Without a stop of
// its own, a test gets one that does not ask to stop, so the run must end by itself.
Outcome run(const std::vector<std::string> &args, quillon::cli::StopSignal *stop = nullptr) {
  FakeStop never;
  std::ostringstream out;
  std::ostringstream err;
  const int code = quillon::cli::run(args, out, err, stop != nullptr ? *stop : never);
  return {code, out.str(), err.str()};
}

// Lines of the form "# key: value" go to meta, the first other line gives the columns, and each
// later line becomes a row keyed by column name.
struct Csv {
  std::map<std::string, std::string> meta;
  std::vector<std::string> columns;
  std::vector<std::map<std::string, std::string>> rows;
};

// Splits at every comma and knows no quoting. Empty fields are kept: "a,,b" gives three fields,
// and an empty line gives one empty field.
std::vector<std::string> split(const std::string &line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = line.find(',', start);
    // For the last field comma is npos, so the length comes out far larger than the rest of the
    // line; substr cuts it at the end, which yields the remaining text.
    fields.push_back(line.substr(start, comma - start));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

Csv parse_csv(const std::string &text) {
  Csv csv;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // rfind with position 0 can match only at the start of the line, which makes this a prefix
    // test.
    if (line.rfind("# ", 0) == 0) {
      // The first ": " divides key from value. In "# slot: 0" it stands at 6, so the key is the 4
      // characters from 2, "slot", and the value starts at 8.
      const std::size_t colon = line.find(": ");
      csv.meta[line.substr(2, colon - 2)] = line.substr(colon + 2);
    } else if (csv.columns.empty()) {
      csv.columns = split(line);
    } else {
      const std::vector<std::string> fields = split(line);
      // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. The
      // loop below is therefore bounded by both sizes, so a row of the wrong length is reported
      // without reading past either list.
      EXPECT_EQ(fields.size(), csv.columns.size()) << line;
      std::map<std::string, std::string> row;
      for (std::size_t i = 0; i < fields.size() && i < csv.columns.size(); ++i) {
        row[csv.columns[i]] = fields[i];
      }
      csv.rows.push_back(row);
    }
  }
  return csv;
}

struct BadArguments {
  std::vector<std::string> args;
  std::string message;
};

class CaptureBadArguments : public testing::TestWithParam<BadArguments> {};

// Each case must fail on its arguments alone: exit code 2, one exact line on the error stream, no
// output, no file and no armed signals.
TEST_P(CaptureBadArguments, ExitTwoWithOneLineAndNothingWritten) {
  // The process id keeps test processes running side by side apart. Cases within one process share
  // the name, so any file left there is removed before the run.
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("quillon-capture-bad-" + std::to_string(getpid()) + ".csv");
  std::filesystem::remove(file);
  std::vector<std::string> args = GetParam().args;
  // The table says FILE because the real path is known only here; the arguments are a copy, so the
  // table itself stays as it was.
  for (std::string &arg : args) {
    if (arg == "FILE") arg = file.string();
  }
  FakeStop stop;
  const Outcome outcome = run(args, &stop);
  EXPECT_EQ(outcome.code, 2);
  // The whole stream is compared, so a second line, such as a usage text, would fail the case.
  EXPECT_EQ(outcome.err, "quillon-cli: error: " + GetParam().message + "\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(stop.armed) << "nothing starts";
}

// A complete set of arguments from which the cases below are derived, mostly by changing or
// removing one option, so that the expected message can be traced to that change.
const std::vector<std::string> kGood = {"capture", "--slot", "0",     "--rate", "1000",
                                        "--count", "5",      "--out", "FILE"};

// Replaces the value after the first occurrence of the option, or appends both if the option is
// absent. On kGood, "--rate" is replaced, while "--seconds" is added beside "--count", which is
// how the case with both of them arises.
std::vector<std::string> with(std::vector<std::string> args, const std::string &option,
                              const std::string &value) {
  // Stopping one short of the end means args[i + 1] exists; writing i + 1 on the left also keeps
  // an empty list from wrapping below zero.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option) {
      args[i + 1] = value;
      return args;
    }
  }
  args.push_back(option);
  args.push_back(value);
  return args;
}

// Removes the option together with its value, and returns the list unchanged if the option is
// absent.
std::vector<std::string> without(std::vector<std::string> args, const std::string &option) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option) {
      // The end of the range is exclusive: for "--slot" at index 1, elements 1 and 2 go. The loop
      // condition ensures that the second one exists.
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                 args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  }
  return args;
}

// The bounds are tried just outside: 0 and 10001 for the rate, 8 for the slot, 0 and 86400001 for
// the count. The largest count is 24 hours at kGood's rate: 86400 s times 1000 Hz is 86400000. The
// 0.0001 s case passes the range check for seconds, yet at 10 Hz it comes to 0.001 of a sample, so
// it is refused for holding none.
INSTANTIATE_TEST_SUITE_P(
    Table, CaptureBadArguments,
    testing::Values(
        BadArguments{without(kGood, "--slot"), "--slot is required: an integer from 0 to 7"},
        BadArguments{with(kGood, "--slot", "8"),
                     "--slot must be an integer from 0 to 7, not \"8\""},
        BadArguments{with(kGood, "--slot", "x"),
                     "--slot must be an integer from 0 to 7, not \"x\""},
        BadArguments{without(kGood, "--rate"),
                     "--rate is required: samples per second, 1 to 10000"},
        BadArguments{with(kGood, "--rate", "0"),
                     "--rate must be an integer from 1 to 10000, not \"0\""},
        BadArguments{with(kGood, "--rate", "10001"),
                     "--rate must be an integer from 1 to 10000, not \"10001\""},
        BadArguments{with(kGood, "--rate", "1e3"),
                     "--rate must be an integer from 1 to 10000, not \"1e3\""},
        BadArguments{without(kGood, "--count"), "give one of --seconds and --count"},
        BadArguments{with(kGood, "--seconds", "2"), "give one of --seconds and --count"},
        BadArguments{with(kGood, "--count", "0"),
                     "--count must be an integer from 1 to 86400000 (24 hours at the rate), "
                     "not \"0\""},
        BadArguments{with(kGood, "--count", "86400001"),
                     "--count must be an integer from 1 to 86400000 (24 hours at the rate), "
                     "not \"86400001\""},
        BadArguments{with(without(kGood, "--count"), "--seconds", "86400.5"),
                     "--seconds must be a number of seconds above 0 and at most 86400, such "
                     "as 5 or 0.5, not \"86400.5\""},
        BadArguments{with(without(kGood, "--count"), "--seconds", "-1"),
                     "--seconds must be a number of seconds above 0 and at most 86400, such "
                     "as 5 or 0.5, not \"-1\""},
        BadArguments{with(with(without(kGood, "--count"), "--seconds", "0.0001"), "--rate", "10"),
                     "--seconds 0.0001 at 10 Hz holds no sample: capture for at least one "
                     "period"},
        BadArguments{with(kGood, "--channels", "0,3"),
                     "--channels must be a comma-separated list of channels 0 to 2, such as "
                     "0,2, not \"3\""},
        BadArguments{with(kGood, "--channels", "1,1"), "--channels names channel 1 twice"},
        BadArguments{with(kGood, "--channels", ""),
                     "--channels must be a comma-separated list of channels 0 to 2, such as "
                     "0,2, not \"\""},
        BadArguments{without(kGood, "--out"),
                     "--out is required: a CSV file, or - for standard output"},
        BadArguments{with(kGood, "--start-on", "edge"),
                     "--start-on must be index or trigger, not \"edge\""},
        BadArguments{with(kGood, "--start-channel", "3"),
                     "--start-channel must be an integer from 0 to 2, not \"3\""},
        BadArguments{with(kGood, "--speed", "3"),
                     "--speed is not an option of quillon-cli capture (see quillon-cli "
                     "capture --help)"},
        BadArguments{with(kGood, "--rate", "+100"),
                     "--rate must be an integer from 1 to 10000, not \"+100\""},
        BadArguments{with(kGood, "--start-timeout", "5"), "--start-timeout goes with --start-on"},
        BadArguments{with(with(kGood, "--start-on", "index"), "--start-timeout", "0"),
                     "--start-timeout must be a number of seconds above 0 and at most 86400, "
                     "such as 30, not \"0\""},
        BadArguments{[] {
                       // Here option and value are a single argument joined by "=", which with()
                       // cannot build because it appends them as two.
                       std::vector<std::string> args = kGood;
                       args.emplace_back("--levels=maybe");
                       return args;
                     }(),
                     "--levels must be on or off (true, false, 1, 0, on, off), not \"maybe\""}));

TEST(Capture, AnUnwritableOutputIsRefusedBeforeAnythingStarts) {
  FakeStop stop;
  const Outcome outcome = run(with(kGood, "--out", "/nonexistent-directory/run.csv"), &stop);
  // Exit code 1, not 2: the arguments are well formed and it is the file system that refuses the
  // output.
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.err,
            "quillon-cli: error: --out /nonexistent-directory/run.csv: cannot write in "
            "/nonexistent-directory: No such file or directory\n");
  EXPECT_FALSE(stop.armed);
}

// A path that exists but is no regular file must be refused before the signals are armed, and must
// not be replaced or removed.
TEST(Capture, ADirectoryAsOutputIsRefusedAndStaysADirectory) {
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("quillon-capture-dir-" + std::to_string(getpid()));
  std::filesystem::create_directory(directory);
  FakeStop stop;
  const Outcome outcome = run(with(kGood, "--out", directory.string()), &stop);
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.err, "quillon-cli: error: --out " + directory.string() +
                             ": a directory, not a regular file; only a regular file is "
                             "replaced\n");
  EXPECT_TRUE(std::filesystem::is_directory(directory));
  EXPECT_FALSE(stop.armed);
  // This removes an empty directory only, which is enough because the refused run writes nothing
  // into it.
  std::filesystem::remove(directory);
}

// No external trigger pulse comes on the emulated Marden: the capture says
// that it waits, gives up at the limit, and leaves an earlier file whole.
TEST(Capture, AStartLatchThatNeverComesEndsAtTheTimeoutWithNoFileWritten) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("quillon-capture-start-" + std::to_string(getpid()) + ".csv");
  { std::ofstream(file) << "earlier\n"; }
  // Taken before the run, so the span measured includes the whole wait. Only a lower bound is
  // checked below, as a busy machine may take longer than 0.3 s.
  const auto begun = std::chrono::steady_clock::now();
  const Outcome outcome =
      run(with(with(with(kGood, "--out", file.string()), "--start-on", "trigger"),
               "--start-timeout", "0.3"));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(300));
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(
      outcome.err,
      "quillon-cli: waiting for an external-trigger latch on channel 0 before the first "
      "sample (at most 0.3 s); Ctrl-C gives up\n"
      "quillon-cli: error: capture given up: no external-trigger latch on channel 0 came within "
      "0.3 s; no sample was taken, nothing was written\n");
  EXPECT_EQ(outcome.out, "");
  // Read back from disk, because an output opened for writing too early would have emptied the
  // file even though no sample came.
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            "earlier\n");
  std::filesystem::remove(file);
}

TEST(Capture, AStopBeforeTheStartLatchSaysSoWithExitOne) {
  // No start timeout is given here and no trigger pulse comes, so the stop at the third poll is
  // what ends the wait.
  FakeStop stop(3);
  const Outcome outcome = run(with(with(kGood, "--out", "-"), "--start-on", "trigger"), &stop);
  EXPECT_EQ(outcome.code, 1);
  // Searched for and not compared whole, since the line that announces the wait may stand before
  // it in the same stream.
  EXPECT_NE(outcome.err.find(
                "quillon-cli: error: capture stopped by Ctrl-C (SIGINT) before an external-trigger "
                "latch on channel 0 came; no sample was taken, nothing was "
                "written\n"),
            std::string::npos)
      << outcome.err;
  EXPECT_EQ(outcome.out, "");  // no header with an empty start, no summary of zeros
}

TEST(Capture, AnEmptySlotExitsOneNamingItAndLeavesNoFile) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("quillon-capture-empty-" + std::to_string(getpid()) + ".csv");
  // Clears what an earlier run may have left, so that the final check speaks for this run.
  std::filesystem::remove(file);
  const Outcome outcome = run(with(with(kGood, "--out", file.string()), "--slot", "4"));
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.err,
            "quillon-cli: error: slot 4 is empty: zuk_DetectModule(slot 4) returned Failed (-1), "
            "no module "
            "answers\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(Capture, WritesTheHeaderLinesAndOneRowPerDeadlineToStandardOutput) {
  // The channels are given as 2,0 to show that the columns come in channel order all the same.
  // --levels stands without a value and turns on the a, b and z columns. --allow-gaps keeps the
  // exit code at 0 if a busy machine skips rows.
  const Outcome outcome = run({"capture", "--slot", "0", "--channels", "2,0", "--rate", "2000",
                               "--count", "200", "--out", "-", "--levels", "--allow-gaps"});
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  Csv csv = parse_csv(outcome.out);
  EXPECT_EQ(csv.meta["slot"], "0");
  EXPECT_EQ(csv.meta["generation"], "Marden");
  EXPECT_EQ(csv.meta["firmware"], "0x21");
  EXPECT_EQ(csv.meta["rate"], "2000");
  // Only the form of the start time can be checked, since it is the real time of the run: UTC with
  // milliseconds.
  EXPECT_TRUE(
      std::regex_match(csv.meta["start"], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << csv.meta["start"];
  EXPECT_EQ(csv.columns,
            (std::vector<std::string>{"sample", "deadline_ns", "wake_ns", "done_ns", "late",
                                      "skipped", "lost", "failed", "ch0_position", "ch0_a", "ch0_b",
                                      "ch0_z", "ch2_position", "ch2_a", "ch2_b", "ch2_z"}));
  ASSERT_EQ(csv.rows.size(), 200U);
  // Every deadline has its row, skipped or not, so the sample number must equal the row's place in
  // the file.
  for (std::size_t k = 0; k < csv.rows.size(); ++k) {
    EXPECT_EQ(csv.rows[k].at("sample"), std::to_string(k));
    // At 2000 Hz one period is 1,000,000,000 / 2000 = 500,000 ns, so row 3 is due at 1,500,000 ns,
    // counted from the first deadline.
    EXPECT_EQ(csv.rows[k].at("deadline_ns"), std::to_string(k * 500'000));
  }
  // The figures that depend on the machine's timing are left open, but the count of 200 is fixed.
  // regex_match must cover the whole stream, so anything besides the summary line fails.
  EXPECT_TRUE(std::regex_match(
      outcome.err,
      std::regex(
          R"(quillon-cli: capture done; samples: 200, achieved rate: [0-9.]+ Hz, missed )"
          R"(deadlines: \d+ \(\d+ skipped\), stalls: \d+ \(longest \d+ rows\), lost to a full buffer: \d+, )"
          R"(wake-up lateness p50 \d+ us, )"
          R"(p99 \d+ us, max \d+ us\n)")))
      << outcome.err;
}

// The short options and --quiet: the same rows, and no summary on stderr.
TEST(Capture, QuietWritesTheRowsWithoutTheSummary) {
  const Outcome outcome = run({"capture", "-s", "0", "-c", "1", "--rate", "1000", "--count", "20",
                               "--out", "-", "--allow-gaps", "-q"});
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  const Csv csv = parse_csv(outcome.out);
  EXPECT_EQ(csv.meta.at("slot"), "0");
  // Without --levels a channel has its position column alone, so that one closes the header.
  EXPECT_EQ(csv.columns.back(), "ch1_position");
  EXPECT_EQ(csv.rows.size(), 20U);
  EXPECT_EQ(outcome.err, "");
}

TEST(Capture, AStopWritesEverySampleTakenAndExitsZero) {
  FakeStop stop(4);  // the fourth look at the signals finds one
  // An hour at 500 Hz would be 1,800,000 rows, so the run can end quickly only through the stop.
  const Outcome outcome = run({"capture", "--slot", "1", "--channels", "0", "--rate", "500",
                               "--seconds", "3600", "--out", "-", "--allow-gaps"},
                              &stop);
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_TRUE(stop.armed);
  Csv csv = parse_csv(outcome.out);
  EXPECT_EQ(csv.meta["generation"], "Vorell");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      outcome.err, match,
      std::regex(R"(^quillon-cli: capture stopped by Ctrl-C \(SIGINT\); samples: (\d+),)")))
      << outcome.err;
  // The summary's count and the rows in the file must agree: no sample taken before the stop may
  // be dropped on the way out.
  EXPECT_EQ(std::stoul(match[1]), csv.rows.size());
  EXPECT_LT(csv.rows.size(), 500U * 3600);
  for (std::size_t k = 0; k < csv.rows.size(); ++k) {
    // A fatal check, so one gap in the numbering gives one failure and not one for each row after
    // it.
    ASSERT_EQ(csv.rows[k].at("sample"), std::to_string(k));
  }
}

TEST(Capture, HelpListsTheOptionsAndExitsZero) {
  const Outcome outcome = run({"capture", "--help"});
  EXPECT_EQ(outcome.code, 0);
  for (const char *option : {"--slot", "--channels", "--rate", "--seconds", "--count", "--out",
                             "--realtime", "--start-on", "--allow-gaps"}) {
    EXPECT_NE(outcome.out.find(option), std::string::npos) << option;
  }
}

}  // namespace

namespace {

// Standard output that takes nothing until the capture has been polled a
// number of times (each poll waits up to 50 ms for the capture to end), so
// that the buffer between the capture's threads fills and rows are lost.
class HeldOutput final : public std::stringbuf {
 public:
  // The flag is set under the mutex, so a writer cannot test it, miss the notification and then
  // sleep for good. It is not set back, so later writes pass without waiting.
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 protected:
  // Text reaches a stream buffer in blocks through here or by single characters through overflow,
  // so both wait for the release before they store anything.
  std::streamsize xsputn(const char *text, std::streamsize count) override {
    wait();
    return std::stringbuf::xsputn(text, count);
  }
  int_type overflow(int_type c) override {
    wait();
    return std::stringbuf::overflow(c);
  }

 private:
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers a release that came before the wait as well as a wake-up without cause.
    changed_.wait(lock, [this] { return released_; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

// Uses the polling as a clock for the held output and does not ask the capture to stop, so all the
// rows asked for are due.
class ReleaseAfterPolls final : public quillon::cli::StopSignal {
 public:
  ReleaseAfterPolls(HeldOutput &output, int polls) : output_(output), polls_left_(polls) {}
  bool wait_until(std::chrono::steady_clock::time_point) override {
    // The counter passes 0 once and goes on below it, so the release happens at exactly one poll.
    if (--polls_left_ == 0) output_.release();
    return false;
  }

 private:
  HeldOutput &output_;
  int polls_left_;
};

// The exit code expected with and without --allow-gaps, for a run that loses rows either way.
struct GapCase {
  bool allow_gaps;
  int code;
};

class CaptureGaps : public testing::TestWithParam<GapCase> {};

TEST_P(CaptureGaps, LostRowsExitThreeUnlessAllowed) {
  // 2100 rows at 1 kHz against a buffer of 2000: the writer held for 50 polls
  // (at least 2.5 s) loses at least the 100 rows the buffer cannot hold.
  std::vector<std::string> args = {"capture", "--slot", "0",     "--rate", "1000",
                                   "--count", "2100",   "--out", "-"};
  if (GetParam().allow_gaps) args.emplace_back("--allow-gaps");
  // Declared before the stream and the stop signal that refer to it, so it is destroyed after
  // both.
  HeldOutput held;
  std::ostream out(&held);
  std::ostringstream err;
  ReleaseAfterPolls stop(held, 50);
  const int code = quillon::cli::run(args, out, err, stop);
  const std::string errors = err.str();
  EXPECT_EQ(code, GetParam().code) << errors;
  std::smatch summary;
  // In this regex syntax "." does not match a line break, so both numbers are taken from the same
  // line of the summary.
  ASSERT_TRUE(std::regex_search(
      errors, summary, std::regex(R"(\(([0-9]+) skipped\).*lost to a full buffer: ([0-9]+),)")))
      << err.str();
  const unsigned long skipped = std::stoul(summary[1]);
  const unsigned long lost = std::stoul(summary[2]);
  EXPECT_GE(lost, 100U) << err.str();
  const Csv csv = parse_csv(held.str());
  // A lost row still has its line in the file, marked in the lost column, so the row count stays
  // at the 2100 asked for.
  ASSERT_EQ(csv.rows.size(), 2100U);
  unsigned long flagged = 0;
  // Counts the marked rows, to hold the summary's figure against what the file itself says.
  for (const auto &row : csv.rows) flagged += row.at("lost") == "1" ? 1 : 0;
  EXPECT_EQ(flagged, lost);
  // Built from the summary's own figures, so the two messages must agree. With 150 lost and 2
  // skipped it reads "152 of 2100 rows have no reading: 150 lost to a full buffer, 2 skipped".
  const std::string gap_line = "quillon-cli: error: " + std::to_string(skipped + lost) +
                               " of 2100 rows have no reading: " + std::to_string(lost) +
                               " lost to a full buffer, " + std::to_string(skipped) +
                               " skipped (--allow-gaps accepts them)\n";
  // Tested in both directions: the error line must be present when gaps are refused and absent
  // when they are allowed.
  EXPECT_EQ(err.str().find(gap_line) != std::string::npos, !GetParam().allow_gaps) << err.str();
}

INSTANTIATE_TEST_SUITE_P(Table, CaptureGaps, testing::Values(GapCase{false, 3}, GapCase{true, 0}),
                         [](const testing::TestParamInfo<GapCase> &info) {
                           return info.param.allow_gaps ? std::string("Allowed")
                                                        : std::string("Refused");
                         });

}  // namespace
