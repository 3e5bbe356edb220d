/*
 * Turns the arguments of the capture command into a configuration for the capture library, runs
 * the capture and reports how it ended. parse checks the option texts and yields a CaptureRequest,
 * or nothing once help has been printed. run_capture then opens the output target, arms the stop
 * signal and starts the library, whose writer thread hands header and rows to CsvWriter::sink
 * while the main thread polls for a stop request or a failed write. The target is committed only
 * after the capture handle is closed; the end reason and the gap counts then choose the exit code.
 */
#include "capture_command.hpp"

#include <sched.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <sstream>

#include "quillon/command_line.hpp"
#include "quillon/output_file.hpp"
#include "quillon/slot_service.hpp"
#include "quillon_capture.h"

namespace quillon::cli {

namespace {

namespace cl = quillon::command_line;
using BadArgument = cl::UsageError;

constexpr const char *kName = "quillon-cli";

// Channel n sets bit n: "0,2" gives 1 + 4 = 5. The order of the list is lost, so "2,0" gives the
// same 5.
unsigned channel_mask(const std::string &text) {
  unsigned mask = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // After the last comma, comma is npos and the length npos - start exceeds what is left, so
    // substr takes the rest. A trailing comma leaves start equal to the size of text, which substr
    // accepts, and the item is empty.
    const std::string item = text.substr(start, comma - start);
    const IntegerText number = quillon::parse_integer(item, 0, 2, cl::option_rules());
    if (!number.value) {
      throw BadArgument{
          "--channels must be a comma-separated list of channels 0 to 2, such as 0,2, not \"" +
          item + "\""};
    }
    const auto channel = static_cast<unsigned>(*number.value);
    // Setting a bit twice would hide the repetition, so it is tested first: for "1,1" the second
    // pass finds mask 2 and throws.
    if ((mask & (1U << channel)) != 0) {
      throw BadArgument{"--channels names channel " + item + " twice"};
    }
    mask |= 1U << channel;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return mask;
}

// A decimal number of seconds above 0 and at most max (no sign, no blanks).
double seconds_of(const std::string &text, const char *option, double max,
                  const std::string &allowed) {
  double seconds = 0;
  // from_chars ignores the locale and takes no leading plus or blank. In fixed format it stops
  // before an exponent: "1e3" reads 1 and leaves stop at the e, which the comparison with the end
  // of text then refuses.
  const auto [stop, error] =
      std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
  // A minus sign, inf and nan do parse, so their values are tested: -1 fails on seconds <= 0,
  // while nan needs isfinite because both comparisons with it are false.
  if (text.empty() || error != std::errc() || stop != text.data() + text.size() ||
      !std::isfinite(seconds) || seconds <= 0 || seconds > max) {
    throw BadArgument{std::string(option) + " must be " + allowed + ", not \"" + text + "\""};
  }
  return seconds;
}

// Seconds as a decimal number, turned into a count of samples at the rate.
std::uint64_t samples_in(const std::string &text, unsigned rate) {
  const double seconds =
      seconds_of(text, "--seconds", QUILLON_CAPTURE_MAX_SECONDS,
                 "a number of seconds above 0 and at most 86400, such as 5 or 0.5");
  // Rounds to the nearest sample: at 1000 Hz, 0.5 s gives 500, 0.0006 s gives 1, and 0.0004 s
  // gives 0, which is refused below.
  const auto count = static_cast<std::uint64_t>(std::llround(seconds * rate));
  if (count == 0) {
    throw BadArgument{"--seconds " + text + " at " + std::to_string(rate) +
                      " Hz holds no sample: capture for at least one period"};
  }
  return count;
}

// What parse hands to run_capture. config goes to the library, the other fields steer the command
// itself. start_timeout holds the same limit as config.start_timeout_ms, but as an optional, so
// that the messages can tell whether one was given.
struct CaptureRequest {
  quillon_capture_config config{};
  std::string out;
  std::optional<std::chrono::milliseconds> start_timeout;
  bool allow_gaps = false;
  bool quiet = false;  // no notes, summary included
};

// "2 s", "0.5 s".
std::string seconds_text(std::chrono::milliseconds duration) {
  std::ostringstream text;
  // The stream's default precision is six significant digits: 500 ms prints as 0.5, and 12345678
  // ms as 12345.7.
  text << std::chrono::duration<double>(duration).count() << " s";
  return text.str();
}

// The latch a capture waits for, in words: "an index latch on channel 0".
std::string start_latch(const quillon_capture_config &config) {
  // Whatever is not the index start reads as the external trigger, so the words fit only a capture
  // that waits for a latch. run_capture cuts the leading article off at the first blank, so it
  // must stay a single word.
  return std::string(config.start_on == QUILLON_CAPTURE_START_INDEX ? "an index"
                                                                    : "an external-trigger") +
         " latch on channel " + std::to_string(config.start_channel);
}

}  // namespace

void add_capture_options(CLI::App &app, CaptureOptions &o) {
  cl::add_text(app, o.slot, "-s,--slot", "N", "Slot of the module, 0 to 7 (required)");
  cl::add_text(app, o.channels, "-c,--channels", "LIST",
               "Channels to read, such as 0,2 (default 0,1,2)");
  cl::add_text(app, o.rate, "--rate", "HZ", "Samples per second, 1 to 10000 (required)");
  cl::add_text(app, o.seconds, "--seconds", "S", "Length of the capture, at most 86400 s");
  cl::add_text(app, o.count, "--count", "K", "Number of samples instead of --seconds");
  cl::add_text(app, o.file, "--out", "FILE", "CSV file to write, - for standard output (required)");
  cl::add_flag(app, o.latches, "--latches",
               "Also the index- and external-trigger-latched positions (Marden)");
  cl::add_flag(app, o.levels, "--levels", "Also the levels of lines A, B and Z");
  cl::add_text(app, o.start_on, "--start-on", "LATCH",
               "Wait for a latch before the first sample: index or trigger (Marden)");
  cl::add_text(app, o.start_channel, "--start-channel", "C",
               "Channel whose latch starts it (default 0)");
  cl::add_text(app, o.start_timeout, "--start-timeout", "S",
               "Give up when the latch of --start-on has not come within S seconds "
               "(default: wait until stopped)");
  cl::add_flag(app, o.realtime, "--realtime",
               "Real-time scheduling (SCHED_FIFO priority 80) and locked memory for the sampling "
               "thread, where the system allows them");
  cl::add_text(app, o.cpu, "--cpu", "N", "Pin the sampling thread to CPU N");
  cl::add_flag(app, o.allow_gaps, "--allow-gaps",
               "Exit with code 0 even when rows were lost or skipped (default: exit code 3)");
  cl::add_flag(app, o.quiet, "-q,--quiet",
               "Leave out the notes on stderr (the waiting line and the summary); errors stay");
  o.quiet.name = "--quiet";
  // The exit codes and the handling of gaps, signals and timeouts promised here are carried out in
  // run_capture, so the two have to change together. As an example of the deadline formula, k = 3
  // at 1000 Hz lies 3,000,000 ns after the first deadline.
  cl::footer(
      app,
      "Every deadline k (k * 10^9 / rate ns after the first) gives one row, in order: the "
      "deadline, when the sampling thread woke and when the reads finished (ns since the "
      "first deadline), flags late (finished more than one period after the deadline), "
      "skipped (not read: reached more than one period after the deadline), lost (the "
      "buffer to the writer was full) and failed (a read was refused), then the readings. "
      "At the end one line on stderr gives the samples, the achieved rate, the missed "
      "deadlines and the wake-up lateness p50, p99 and max in microseconds. A capture with "
      "lost or skipped rows exits with code 3 after a line saying how many (0 with "
      "--allow-gaps). Ctrl-C, SIGTERM or SIGHUP end it with every sample taken written and a "
      "line naming the signal (exit code 0, or 3 for gaps). With --start-on it "
      "says on stderr that it is waiting; a capture that ends before its latch came has "
      "taken no sample, writes no file and exits with code 1, as does one whose module "
      "stopped answering. With --realtime (or --cpu) one line on stderr says at the start "
      "what the sampling thread runs with, and what normal scheduling means at the rate when "
      "the system refuses real time. --out replaces a regular file whole once the capture has "
      "ended "
      "(or the file a symbolic link points to), and refuses anything else.",
      {"quillon-cli capture --slot 0 --rate 1000 --seconds 5 --out run.csv",
       "quillon-cli capture --slot 0 --rate 1000 --count 500 --start-on index "
       "--start-timeout 30 --out -"});
}

namespace {

// Returns nothing when help was asked for and printed to out; a bad argument leaves by
// BadArgument. The checks run one after the other, so the first problem found is the one reported.
std::optional<CaptureRequest> parse(const std::vector<std::string> &args, std::ostream &out) {
  cl::Program program(std::string(kName) + " capture",
                      "Sample positions at a steady rate on the monotonic clock and write them "
                      "as CSV");
  CaptureOptions o;
  add_capture_options(program.app(), o);
  // Skips args[0], the word "capture", so args must not be empty; is_capture_command has
  // established that.
  const cl::Program::Parsed parsed = program.parse({args.begin() + 1, args.end()});
  if (parsed.kind == cl::Program::Parsed::Kind::Help) {
    out << parsed.help;
    return std::nullopt;
  }

  CaptureRequest request;
  quillon_capture_config &config = request.config;
  config.slot = static_cast<int>(cl::required_integer(o.slot, "--slot", 0, 7));
  config.channels = channel_mask(o.channels.given() ? o.channels.text : "0,1,2");
  if (!o.rate.given()) throw BadArgument{"--rate is required: samples per second, 1 to 10000"};
  // The rate has to be known before the length: samples_in multiplies by it, and max_count below
  // is derived from it.
  config.rate =
      static_cast<unsigned>(cl::integer(o.rate.text, "--rate", 1, QUILLON_CAPTURE_MAX_RATE));
  // The two flags are equal when both options were given and also when neither was, so one
  // comparison refuses both cases.
  if (o.seconds.given() == o.count.given()) throw BadArgument{"give one of --seconds and --count"};
  // Widened before multiplying, so the product is formed in long long. At 10000 Hz it is
  // 864,000,000 samples.
  const long long max_count = static_cast<long long>(config.rate) * QUILLON_CAPTURE_MAX_SECONDS;
  if (o.seconds.given()) {
    config.count = samples_in(o.seconds.text, config.rate);
  } else {
    const IntegerText number =
        quillon::parse_integer(o.count.text, 1, max_count, cl::option_rules());
    if (!number.value) {
      throw BadArgument{"--count must be an integer from 1 to " + std::to_string(max_count) +
                        " (24 hours at the rate), not \"" + o.count.text + "\""};
    }
    config.count = static_cast<std::uint64_t>(*number.value);
  }
  if (!o.file.given() || o.file.text.empty()) {
    throw BadArgument{"--out is required: a CSV file, or - for standard output"};
  }
  request.out = o.file.text;
  if (o.latches.value()) config.options |= QUILLON_CAPTURE_LATCHES;
  if (o.levels.value()) config.options |= QUILLON_CAPTURE_LEVELS;
  if (o.realtime.value()) config.options |= QUILLON_CAPTURE_REALTIME;
  request.allow_gaps = o.allow_gaps.value();
  request.quiet = o.quiet.value();
  if (o.cpu.given()) {
    config.options |= QUILLON_CAPTURE_PIN_CPU;
    // CPU_SETSIZE - 1 is the highest CPU number that fits in a cpu_set_t. The option bit is set
    // together with the number, since a cpu of 0 alone could not be told from no choice.
    config.cpu = static_cast<std::uint32_t>(cl::integer(o.cpu.text, "--cpu", 0, CPU_SETSIZE - 1));
  }
  if (o.start_on.given()) {
    if (o.start_on.text == "index") {
      config.start_on = QUILLON_CAPTURE_START_INDEX;
    } else if (o.start_on.text == "trigger") {
      config.start_on = QUILLON_CAPTURE_START_TRIGGER;
    } else {
      throw BadArgument{"--start-on must be index or trigger, not \"" + o.start_on.text + "\""};
    }
  }
  config.start_channel =
      o.start_channel.given()
          ? static_cast<int>(cl::integer(o.start_channel.text, "--start-channel", 0, 2))
          : 0;
  if (o.start_timeout.given()) {
    // Without a latch to wait for, the limit would have nothing to end, so it is refused instead
    // of being ignored.
    if (!o.start_on.given()) throw BadArgument{"--start-timeout goes with --start-on"};
    const double limit =
        seconds_of(o.start_timeout.text, "--start-timeout", QUILLON_CAPTURE_MAX_SECONDS,
                   "a number of seconds above 0 and at most 86400, such as 30");
    // Rounds to milliseconds but never down to 0: 0.0004 s would give 0 and becomes 1. The upper
    // limit of 86400 s is 86,400,000 ms, which fits the 32-bit field of the configuration.
    request.start_timeout = std::chrono::milliseconds(std::max(1LL, std::llround(limit * 1000)));
    // The capture gives up by itself and says so in its end.
    config.start_timeout_ms = static_cast<std::uint32_t>(request.start_timeout->count());
  }
  // Runs last because it judges the finished configuration, combinations of options included. A
  // null result means accepted; otherwise the text becomes the usage error.
  if (const char *reason = quillon_capture_check(&config)) throw BadArgument{reason};
  return request;
}

// Written from the capture's writer thread; the main thread only looks at
// it once the capture has finished.
struct CsvWriter {
  // Borrowed from the OutputFile in run_capture, which has to outlive the capture. config is a
  // copy of the one the capture was started with, so that header and rows are formatted alike.
  std::ostream *stream = nullptr;
  quillon_capture_config config{};
  bool header_written = false;
  std::string buffer;
  // Set by the writer thread once a write failed (a closed pipe, a full
  // disk): the main thread then stops the capture.
  std::atomic<bool> failed{false};

  void header(const quillon_capture_info &info) {
    // The first call writes nothing and only returns the length. The second fills a string one
    // character longer, to leave room for the terminating NUL, which the resize then drops.
    const int length = quillon_capture_csv_header(&config, &info, nullptr, 0);
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    quillon_capture_csv_header(&config, &info, text.data(), text.size());
    text.resize(static_cast<std::size_t>(length));
    *stream << text;
    stream->flush();
    header_written = true;
    if (!*stream) failed = true;
  }

  void rows(const quillon_capture_sample *samples, std::size_t count) {
    // clear keeps the allocated memory in practice, so later batches seldom allocate. The rows of
    // a batch are gathered here and reach the stream in one insertion.
    buffer.clear();
    char row[512];
    for (std::size_t i = 0; i < count; ++i) {
      const int length = quillon_capture_csv_row(&config, &samples[i], row, sizeof row);
      buffer.append(row, static_cast<std::size_t>(length));
    }
    *stream << buffer;
    // Flushing after each batch brings a full disk or closed pipe to light now, while the main
    // thread can still stop the capture, and not only at the end.
    stream->flush();
    if (!*stream) failed = true;
  }

  // Plain static function, as the C library needs for a callback; user is the CsvWriter given to
  // quillon_capture_start. A call with count 0 stands for the header, any other count for a batch
  // of rows.
  static void sink(void *user, const quillon_capture_info *info,
                   const quillon_capture_sample *samples, size_t count) {
    auto &writer = *static_cast<CsvWriter *>(user);
    if (count == 0) {
      writer.header(*info);
    } else {
      writer.rows(samples, count);
    }
  }
};

}  // namespace

bool is_capture_command(const std::vector<std::string> &args) {
  // The empty test comes first because front() on an empty vector is undefined. The word has to be
  // the first argument: an option before it means no match.
  return !args.empty() && args.front() == "capture";
}

// Refusals outrank gaps: a failed commit or a lost module returns kExitRefused before the gap
// count is looked at, so kExitGaps means the file is in place and the capture was not cut short by
// its module.
int run_capture(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
                StopSignal &stop) {
  // Read from the raw arguments, because a usage error is thrown before parsed options exist and
  // still has to be reported in the wanted form.
  const bool json = cl::json_requested(args);
  const auto fail = [&](const std::string &message, int code) {
    cl::write_error(err, kName, message, code, json);
    return code;
  };
  std::optional<CaptureRequest> request;
  try {
    request = parse(args, out);
  } catch (const BadArgument &bad) {
    return fail(bad.message, kExitUsage);
  }
  if (!request) {  // --help
    try {
      // The help text is the whole result here, so failing to write it turns the exit code into
      // kExitRefused.
      quillon::check_written(out);
    } catch (const quillon::OutputError &failed) {
      return fail(failed.what(), kExitRefused);
    }
    return kExitOk;
  }

  // An unusable backplane is an empty bus, not an empty slot.
  if (const std::optional<std::string> problem = quillon::slot_service_problem()) {
    return fail(*problem, kExitRefused);
  }
  // The target is checked before the module is touched; a file is put in
  // place only when the capture has ended.
  std::optional<quillon::OutputFile> output;
  try {
    // The optional is declared outside the try block so that the file lives on to the commit;
    // writer.stream points into it meanwhile.
    output.emplace(request->out, out);
  } catch (const quillon::OutputError &refused) {
    return fail("--out " + std::string(refused.what()), kExitRefused);
  }

  // The library keeps the address of this object for its callbacks, so it must neither move nor go
  // out of scope before quillon_capture_close.
  CsvWriter writer;
  writer.stream = &output->stream();
  writer.config = request->config;
  // Signals are blocked from here on, in the capture's threads too: they are
  // taken by the waits below.
  stop.arm();
  char error[256] = "";
  char notice[256] = "";
  // Has to follow the arming of the stop signal, since new threads inherit the signal mask of the
  // thread that creates them. error explains a null result; notice can hold a remark on a capture
  // that did start.
  quillon_capture *capture = quillon_capture_start(&request->config, &CsvWriter::sink, &writer,
                                                   error, sizeof error, notice, sizeof notice);
  if (capture == nullptr) return fail(error, kExitRefused);
  // A stream without a buffer drops what is written to it. Only notes are sent there under
  // --quiet; errors go through fail, which writes to err.
  std::ostream discard(nullptr);
  std::ostream &notes = request->quiet ? discard : err;
  if (notice[0] != '\0') notes << kName << ": note: " << notice << '\n';
  const bool waits = request->config.start_on != QUILLON_CAPTURE_START_NOW;
  if (waits) {
    notes << kName << ": waiting for " << start_latch(request->config)
          << " before the first sample";
    if (request->start_timeout) {
      notes << " (at most " << seconds_text(*request->start_timeout) << ")";
    }
    notes << "; Ctrl-C gives up\n";
  }
  bool interrupted = false;
  // A result of 0 means the capture still runs after 50 ms, so a signal or a failed write is
  // noticed after roughly that time at the latest.
  while (quillon_capture_wait(capture, 50) == 0) {
    // The deadline is the present moment, which makes this a poll: it returns at once and is true
    // only if a stop is pending.
    interrupted = stop.wait_until(stop.now());
    if (interrupted || writer.failed) {
      quillon_capture_stop(capture);
      // Stopping is only a request. This wait without limit lets the writer thread finish the
      // samples already taken, and makes it correct to read the results and the writer afterwards.
      quillon_capture_wait(capture, -1);
      break;
    }
  }
  // Summary, info and end are fetched while the handle is open, because it may not be used after
  // quillon_capture_close.
  quillon_capture_summary summary{};
  quillon_capture_get_summary(capture, &summary);
  quillon_capture_info info{};
  quillon_capture_get_info(capture, &info);
  quillon_capture_end end{};
  quillon_capture_get_end(capture, &end);
  quillon_capture_close(capture);
  const bool timed_out = end.reason == QUILLON_CAPTURE_END_START_TIMEOUT;

  if (info.started == 0) {
    // Nothing was sampled: no file, no header, no summary of zeros.
    const std::string latch = start_latch(request->config);
    // For a timeout, "an index latch on channel 0" loses its article and gives "no index latch on
    // channel 0 came within 30 s". parse sets the library's limit and start_timeout together,
    // which the dereference relies on.
    const std::string why = timed_out
                                ? "given up: no " + latch.substr(latch.find(' ') + 1) +
                                      " came within " + seconds_text(*request->start_timeout)
                                : "stopped by " + stop.stop_name() + " before " + latch + " came";
    return fail("capture " + why + "; no sample was taken, nothing was written", kExitRefused);
  }
  char line[320];
  quillon_capture_summary_text(&summary, line, sizeof line);
  const bool cut_short = end.reason == QUILLON_CAPTURE_END_MODULE_GONE ||
                         end.reason == QUILLON_CAPTURE_END_MODULE_RESET;
  // The loss of the module is tested before the signal, so when both happened the line names the
  // module.
  const std::string how =
      end.reason == QUILLON_CAPTURE_END_MODULE_GONE    ? "ended: the module went away"
      : end.reason == QUILLON_CAPTURE_END_MODULE_RESET ? "ended: the module was reset"
      : interrupted                                    ? "stopped by " + stop.stop_name()
                                                       : "done";
  notes << kName << ": capture " << how << "; " << line << '\n';
  // Comes before the returns for a lost module and for gaps: the rows that were taken are put in
  // place even when the command then exits with 1 or 3.
  try {
    output->commit();
  } catch (const quillon::OutputError &failed) {
    return fail(std::string(failed.what()) + ": the CSV is incomplete", kExitRefused);
  }
  // A module that went away or was reset ended the capture: the rows since
  // its last good check are flagged, none follows, and the command fails
  // saying why.
  if (cut_short) {
    // samples - confirmed is the tail after the last good check: 1000 samples with 990 confirmed
    // leave the last 10 in doubt.
    return fail(std::string(end.text) + "; the capture ended after " + std::to_string(end.samples) +
                    " samples, the last " + std::to_string(end.samples - end.confirmed) +
                    " of them unconfirmed (flagged failed)",
                kExitRefused);
  }
  // Rows without a reading are in the file, flagged; a script that did not
  // ask for them learns of them from the exit code.
  const std::uint64_t gaps = summary.skipped + summary.overflowed;
  // With 3 skipped and 2 overflowed rows gaps is 5 and the exit code 3, or 0 under --allow-gaps.
  // Rows that are merely late do have a reading and do not count.
  if (gaps > 0 && !request->allow_gaps) {
    return fail(std::to_string(gaps) + " of " + std::to_string(summary.samples) +
                    " rows have no reading: " + std::to_string(summary.overflowed) +
                    " lost to a full buffer, " + std::to_string(summary.skipped) +
                    " skipped (--allow-gaps accepts them)",
                kExitGaps);
  }
  return kExitOk;
}

}  // namespace quillon::cli
