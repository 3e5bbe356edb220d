#include "capture_command.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>

#include "quillon_capture.h"

namespace quillon::cli {

namespace {

struct BadArgument {
  std::string message;
};

constexpr const char *kName = "quillon-cli";

long long whole_number(const std::string &text, const char *option, long long min, long long max,
                       const std::string &allowed) {
  long long value = 0;
  const char *begin = text.data();
  const char *end = text.data() + text.size();
  if (!text.empty() && text.front() == '+') ++begin;
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (begin == end || error != std::errc() || stop != end || value < min || value > max) {
    throw BadArgument{std::string(option) + " must be " + allowed + ", not \"" + text + "\""};
  }
  return value;
}

unsigned channel_mask(const std::string &text) {
  unsigned mask = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma - start);
    const auto channel = static_cast<unsigned>(whole_number(
        item, "--channels", 0, 2, "a comma-separated list of channels 0 to 2, such as 0,2"));
    if ((mask & (1U << channel)) != 0) {
      throw BadArgument{"--channels names channel " + item + " twice"};
    }
    mask |= 1U << channel;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return mask;
}

// Seconds as a decimal number, turned into a count of samples at the rate.
std::uint64_t samples_in(const std::string &text, unsigned rate) {
  const std::string allowed = "a number of seconds above 0 and at most 86400, such as 5 or 0.5";
  double seconds = 0;
  const auto [stop, error] =
      std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
  if (text.empty() || error != std::errc() || stop != text.data() + text.size() ||
      !std::isfinite(seconds) || seconds <= 0 || seconds > QUILLON_CAPTURE_MAX_SECONDS) {
    throw BadArgument{"--seconds must be " + allowed + ", not \"" + text + "\""};
  }
  const auto count = static_cast<std::uint64_t>(std::llround(seconds * rate));
  if (count == 0) {
    throw BadArgument{"--seconds " + text + " at " + std::to_string(rate) +
                      " Hz holds no sample: capture for at least one period"};
  }
  return count;
}

struct CaptureRequest {
  quillon_capture_config config{};
  std::string out;
};

std::optional<CaptureRequest> parse(const std::vector<std::string> &args, std::ostream &out) {
  CLI::App app{"Sample positions at a steady rate on the monotonic clock and write them as CSV",
               std::string(kName) + " capture"};
  std::string slot;
  std::string channels = "0,1,2";
  std::string rate;
  std::string seconds;
  std::string count;
  std::string file;
  std::string start_on;
  std::string start_channel = "0";
  bool latches = false;
  bool levels = false;
  bool realtime = false;
  CLI::Option *slot_option =
      app.add_option("--slot", slot, "Slot of the module, 0 to 7 (required)")->type_name("N");
  app.add_option("--channels", channels, "Channels to read, such as 0,2 (default 0,1,2)")
      ->type_name("LIST");
  CLI::Option *rate_option =
      app.add_option("--rate", rate, "Samples per second, 1 to 10000 (required)")->type_name("HZ");
  CLI::Option *seconds_option =
      app.add_option("--seconds", seconds, "Length of the capture, at most 86400 s")
          ->type_name("S");
  CLI::Option *count_option =
      app.add_option("--count", count, "Number of samples instead of --seconds")->type_name("K");
  CLI::Option *out_option =
      app.add_option("--out", file, "CSV file to write, - for standard output (required)")
          ->type_name("FILE");
  app.add_flag("--latches", latches,
               "Also the index- and external-trigger-latched positions (Marden)");
  app.add_flag("--levels", levels, "Also the levels of lines A, B and Z");
  CLI::Option *start_option =
      app.add_option("--start-on", start_on,
                     "Wait for a latch before the first sample: index or trigger (Marden)")
          ->type_name("LATCH");
  app.add_option("--start-channel", start_channel, "Channel whose latch starts it (default 0)")
      ->type_name("C");
  app.add_flag("--realtime", realtime,
               "Real-time scheduling (SCHED_FIFO) and locked memory for the sampling thread, "
               "where the system allows them");
  app.footer(
      "Every deadline k (k * 10^9 / rate ns after the first) gives one row, in order: the "
      "deadline, when the sampling thread woke and when the reads finished (ns since the "
      "first deadline), flags late (finished more than one period after the deadline), "
      "skipped (not read: reached more than one period after the deadline), lost (the buffer "
      "to the writer was full) and failed (a read was refused), then the readings. "
      "At the end one line on stderr gives the samples, the achieved rate, the missed deadlines "
      "and the wake-up lateness p50, p99 and max in microseconds. Ctrl-C or SIGTERM end it with "
      "every sample taken written.\n\nExample:\n  quillon-cli capture --slot 0 --rate 1000 "
      "--seconds 5 --out run.csv");

  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
    app.parse(std::move(reversed));
  } catch (const CLI::CallForHelp &) {
    out << app.help();
    return std::nullopt;
  } catch (const CLI::ParseError &error) {
    throw BadArgument{std::string(error.what()) + " (see quillon-cli capture --help)"};
  }

  CaptureRequest request;
  quillon_capture_config &config = request.config;
  if (slot_option->count() == 0) throw BadArgument{"--slot is required: an integer from 0 to 7"};
  config.slot = static_cast<int>(whole_number(slot, "--slot", 0, 7, "an integer from 0 to 7"));
  config.channels = channel_mask(channels);
  if (rate_option->count() == 0) {
    throw BadArgument{"--rate is required: samples per second, 1 to 10000"};
  }
  config.rate = static_cast<unsigned>(
      whole_number(rate, "--rate", 1, QUILLON_CAPTURE_MAX_RATE, "an integer from 1 to 10000"));
  if ((seconds_option->count() > 0) == (count_option->count() > 0)) {
    throw BadArgument{"give one of --seconds and --count"};
  }
  const long long max_count = static_cast<long long>(config.rate) * QUILLON_CAPTURE_MAX_SECONDS;
  if (seconds_option->count() > 0) {
    config.count = samples_in(seconds, config.rate);
  } else {
    config.count = static_cast<std::uint64_t>(whole_number(
        count, "--count", 1, max_count,
        "an integer from 1 to " + std::to_string(max_count) + " (24 hours at the rate)"));
  }
  if (out_option->count() == 0 || file.empty()) {
    throw BadArgument{"--out is required: a CSV file, or - for standard output"};
  }
  request.out = file;
  if (latches) config.options |= QUILLON_CAPTURE_LATCHES;
  if (levels) config.options |= QUILLON_CAPTURE_LEVELS;
  if (realtime) config.options |= QUILLON_CAPTURE_REALTIME;
  if (start_option->count() > 0) {
    if (start_on == "index") {
      config.start_on = QUILLON_CAPTURE_START_INDEX;
    } else if (start_on == "trigger") {
      config.start_on = QUILLON_CAPTURE_START_TRIGGER;
    } else {
      throw BadArgument{"--start-on must be index or trigger, not \"" + start_on + "\""};
    }
  }
  config.start_channel = static_cast<int>(
      whole_number(start_channel, "--start-channel", 0, 2, "an integer from 0 to 2"));
  if (const char *reason = quillon_capture_check(&config)) throw BadArgument{reason};
  return request;
}

// Written from the capture's writer thread; the main thread only looks at
// it once the capture has finished.
struct CsvWriter {
  std::ostream *stream = nullptr;
  quillon_capture_config config{};
  bool header_written = false;
  std::string buffer;

  void header(const quillon_capture_info &info) {
    const int length = quillon_capture_csv_header(&config, &info, nullptr, 0);
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    quillon_capture_csv_header(&config, &info, text.data(), text.size());
    text.resize(static_cast<std::size_t>(length));
    *stream << text;
    stream->flush();
    header_written = true;
  }

  void rows(const quillon_capture_sample *samples, std::size_t count) {
    buffer.clear();
    char row[512];
    for (std::size_t i = 0; i < count; ++i) {
      const int length = quillon_capture_csv_row(&config, &samples[i], row, sizeof row);
      buffer.append(row, static_cast<std::size_t>(length));
    }
    *stream << buffer;
    stream->flush();
  }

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
  return !args.empty() && args.front() == "capture";
}

int run_capture(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
                StopSignal &stop) {
  std::optional<CaptureRequest> request;
  try {
    request = parse(args, out);
  } catch (const BadArgument &bad) {
    err << kName << ": error: " << bad.message << '\n';
    return kExitUsage;
  }
  if (!request) return kExitOk;  // --help

  std::ofstream file;
  std::ostream *stream = &out;
  bool created = false;  // removed again when the capture cannot start
  if (request->out != "-") {
    std::error_code ignored;
    created = !std::filesystem::exists(request->out, ignored);
    file.open(request->out, std::ios::out | std::ios::trunc);
    if (!file) {
      err << kName << ": error: --out: cannot write \"" << request->out << "\"\n";
      return kExitUsage;
    }
    stream = &file;
  }

  CsvWriter writer;
  writer.stream = stream;
  writer.config = request->config;
  // Signals are blocked from here on, in the capture's threads too: they are
  // taken by the waits below.
  stop.arm();
  char error[256] = "";
  char notice[256] = "";
  quillon_capture *capture = quillon_capture_start(&request->config, &CsvWriter::sink, &writer,
                                                   error, sizeof error, notice, sizeof notice);
  if (capture == nullptr) {
    if (created) {
      file.close();
      std::error_code ignored;
      std::filesystem::remove(request->out, ignored);
    }
    err << kName << ": " << error << '\n';
    return kExitRefused;
  }
  if (notice[0] != '\0') err << kName << ": note: " << notice << '\n';
  bool interrupted = false;
  while (quillon_capture_wait(capture, 50) == 0) {
    if (stop.wait_until(stop.now())) {
      interrupted = true;
      quillon_capture_stop(capture);
      quillon_capture_wait(capture, -1);
      break;
    }
  }
  quillon_capture_summary summary{};
  quillon_capture_get_summary(capture, &summary);
  quillon_capture_info info{};
  quillon_capture_get_info(capture, &info);
  quillon_capture_close(capture);
  if (!writer.header_written) writer.header(info);  // stopped before the start latch
  stream->flush();

  char line[320];
  quillon_capture_summary_text(&summary, line, sizeof line);
  err << kName << ": capture " << (interrupted ? "stopped by Ctrl-C" : "done") << "; " << line
      << '\n';
  if (!*stream) {
    err << kName << ": error: writing "
        << (request->out == "-" ? std::string("standard output") : "\"" + request->out + "\"")
        << " failed: the CSV is incomplete\n";
    return kExitRefused;
  }
  return kExitOk;
}

}  // namespace quillon::cli
