// The commands of quillon-cli: each opens its slot with Init, then reads or
// changes the module through the driver and prints the result.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "capture_command.hpp"
#include "cli.hpp"
#include "module.hpp"
#include "quillon/presence.hpp"
#include "quillon/profile.hpp"
#include "quillon/utc_time.hpp"
#include "request.hpp"
#include "zuk_Vorell_UWP_x64.h"

namespace quillon::cli {

namespace {

// The slot was found empty by the command's Init.
struct EmptySlot {
  int slot;
};

// A command that stopped before sending anything more, with its message.
struct NotApplied {
  std::string message;
  int code = kExitRefused;
};

std::vector<int> channels_of(std::optional<int> channel) {
  if (channel) return {*channel};
  return {0, 1, 2};
}

using quillon::utc_now;

class Executor {
 public:
  Executor(std::ostream &out, std::ostream &err, StopSignal &stop)
      : out_(out), err_(err), stop_(stop) {}

  // What the refusal message says about the slot, once it is known.
  const std::optional<SlotInfo> &slot_info() const { return info_; }

  void operator()(const SlotsRequest &request) {
    std::vector<Record> rows;
    for (int slot = 0; slot < 8; ++slot) {
      const std::optional<SlotInfo> info = open_slot(slot);
      if (info) {
        rows.push_back({{"slot", slot},
                        {"state", std::string("module")},
                        {"generation", std::string(generation_name(info->generation))},
                        {"firmware", Firmware{info->firmware}}});
      } else {
        rows.push_back({{"slot", slot},
                        {"state", std::string("empty")},
                        {"generation", NotAvailable{}},
                        {"firmware", NotAvailable{}}});
      }
    }
    switch (request.format) {
      case Format::Table:
        write_table(out_, rows);
        break;
      case Format::Csv:
        write_csv_header(out_, rows.front());
        for (const Record &row : rows) write_csv_row(out_, row);
        break;
      case Format::Json: {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const Record &row : rows) array.push_back(json_object(row));
        write_json(out_, array);
        out_ << '\n';
        break;
      }
    }
  }

  void operator()(const ReadRequest &request) {
    open(request.slot);
    Document document{slot_record(*info_), {}};
    for (const int channel : channels_of(request.channel)) {
      document.channels.push_back(read_channel(request.slot, channel));
    }
    write_document(out_, document, request.format);
  }

  void operator()(const WatchRequest &request) {
    open(request.slot);
    const quillon::PresenceCheck presence(*info_);
    const std::vector<int> channels = channels_of(request.channel);
    stop_.arm();
    const auto start = stop_.now();
    auto next = start;
    long long lines = 0;
    bool interrupted = false;
    while (!request.count || lines < *request.count) {
      // A module that stops answering or is replaced ends the watch: its
      // readings would be those of an empty slot or of another module.
      if (const auto result = presence.check();
          result.state != quillon::PresenceCheck::State::Present) {
        throw NotApplied{result.reason +
                         "; watch stopped, lines written: " + std::to_string(lines)};
      }
      const std::string time = utc_now();
      const auto taken = stop_.now();
      Record line{{"time", time},
                  {"elapsed_s", Seconds{std::chrono::duration<double>(taken - start).count()}},
                  {"slot", request.slot}};
      std::vector<Record> readings;
      readings.reserve(channels.size());
      for (const int channel : channels) readings.push_back(read_channel(request.slot, channel));
      write_watch_line(line, readings, request.format, lines == 0);
      ++lines;
      if (request.count && lines == *request.count) break;
      next += request.interval;
      const auto now = stop_.now();
      if (next < now) next = now;  // a slow cycle delays the following ones
      if (stop_.wait_until(next)) {
        interrupted = true;
        break;
      }
    }
    err_ << "quillon-cli: watch " << (interrupted ? "stopped by Ctrl-C" : "done")
         << "; lines written: " << lines << '\n';
  }

  void operator()(const ConfigRequest &request) {
    if (request.save) {
      save_profile(request.slot, *request.save);
      return;
    }
    open(request.slot);
    print_settings(request.slot, channels_of(request.channel), request.format);
  }

  void operator()(const ApplyRequest &request) {
    open(request.slot);
    if (const std::optional<std::string> problem = quillon::mismatch(request.profile, *info_)) {
      throw NotApplied{request.file + ": " + *problem + "; nothing was sent"};
    }
    err_ << "quillon-cli: note: " << quillon::apply_warning(info_->generation) << '\n';
    preset_noted_ = true;  // the warning says where a Vorell's preset lives
    quillon::apply_profile(request.profile, *info_);
    print_settings(request.slot, {0, 1, 2}, request.format);
  }

  void operator()(const SetRequest &request) {
    open(request.slot);
    const int slot = request.slot;
    const int channel = request.channel;
    // The generation-specific settings go first, so that a module without
    // them refuses before anything is changed; the inversion goes before the
    // mode because a Vorell refuses inversions above 1.
    if (request.filter) set_filter(slot, channel, *request.filter);
    if (request.ext_trig_mode) set_ext_trig_mode(slot, channel, *request.ext_trig_mode);
    if (request.mode || request.xor_value) load_control_settings(slot, channel);
    if (request.xor_value) set_xor(slot, channel, *request.xor_value);
    if (request.mode) set_mode(slot, channel, *request.mode);
    if (request.preset) set_preset(slot, channel, *request.preset);
    print_settings(slot, {channel}, request.format);
  }

  void operator()(const TriggerRequest &request) {
    open(request.slot);
    const int slot = request.slot;
    const int channel = request.channel;
    if (request.enable) config_trigger_out(slot, channel, *request.enable);
    if (request.first) set_first_trig_position(slot, channel, *request.first);
    if (request.selector || request.distance) {
      set_trig_distance(slot, channel, request.selector, request.distance);
    }
    print_settings(slot, {channel}, request.format);
  }

  void operator()(const ExtSignalRequest &request) {
    open(request.slot);
    set_ext_signal(request.slot, request.signal);
    Document document{slot_record(*info_), {}};
    document.top.push_back({"ext_signal", ext_signal(request.slot)});
    write_document(out_, document, request.format);
  }

  void operator()(const ChannelActionRequest &request) {
    open(request.slot);
    for (const int channel : channels_of(request.channel)) {
      switch (request.action) {
        case ChannelActionRequest::Action::Reset:
          reset_encoder(request.slot, channel);
          out_ << "slot " << request.slot << ", channel " << channel << ": count reset\n";
          break;
        case ChannelActionRequest::Action::ClearIndex:
          clear_latched_index(request.slot, channel);
          out_ << "slot " << request.slot << ", channel " << channel << ": latched index cleared\n";
          break;
        case ChannelActionRequest::Action::ClearNext:
          clear_next_position(request.slot, channel);
          out_ << "slot " << request.slot << ", channel " << channel << ": next position cleared\n";
          break;
      }
    }
  }

  void operator()(const VersionRequest &) {
    char date[20] = {};
    zuk_Vorell_GetLibDate(date);
    std::ostringstream version;
    version << std::hex << zuk_Vorell_GetLibVersion();
    out_ << "quillon-cli 3.1.0\ndriver library " << version.str() << ", " << date << '\n';
  }

 private:
  void open(int slot) {
    info_ = open_slot(slot);
    if (!info_) throw EmptySlot{slot};
  }

  void print_settings(int slot, const std::vector<int> &channels, Format format) {
    if (info_->generation == Generation::Vorell && !preset_noted_) {
      err_ << "quillon-cli: note: a Vorell's preset is kept by the driver of this process and "
              "ends with it: other programs do not see it, and the next command starts from 0\n";
    }
    Document document{slot_record(*info_), {}};
    document.top.push_back({"ext_signal", ext_signal(slot)});
    for (const int channel : channels) document.channels.push_back(channel_settings(slot, channel));
    write_document(out_, document, format);
  }

  // The profile goes to a file beside the target first and takes its name
  // only when it is complete, so a failed save leaves an earlier file whole.
  void save_profile(int slot, const std::string &file) {
    const std::string temporary = file + ".tmp-" + std::to_string(getpid());
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) {
      throw NotApplied{"--save " + file + ": cannot write " + temporary + ": " +
                           std::generic_category().message(errno) + "; nothing was read",
                       kExitUsage};
    }
    try {
      open(slot);
      const quillon::Profile profile = quillon::read_profile(*info_);
      out << quillon::to_text(profile);
      out.close();
      if (!out || std::rename(temporary.c_str(), file.c_str()) != 0) {
        throw NotApplied{"--save " + file +
                         ": cannot write it: " + std::generic_category().message(errno)};
      }
    } catch (...) {
      std::remove(temporary.c_str());
      throw;
    }
    out_ << "slot " << slot << ": the settings of the " << generation_name(info_->generation)
         << " (firmware " << quillon::firmware_text(info_->firmware) << ") saved to " << file
         << '\n';
    if (info_->generation == Generation::Vorell) {
      err_ << "quillon-cli: note: a Vorell's preset lives in the driver of the program that set "
              "it; this command's driver holds none, so the profile holds preset 0\n";
    }
  }

  void write_watch_line(const Record &line, const std::vector<Record> &readings, Format format,
                        bool first) {
    if (format == Format::Json) {
      nlohmann::ordered_json object = json_object(line);
      nlohmann::ordered_json &channels = object["channels"] = nlohmann::ordered_json::array();
      for (const Record &reading : readings) channels.push_back(json_object(reading));
      write_json(out_, object);
      out_ << '\n';
    } else {
      // One row per cycle: each channel's readings under ch<N>_ names.
      Record row = line;
      for (const Record &reading : readings) {
        const std::string prefix = "ch" + text(reading.front().value, Format::Csv) + "_";
        for (std::size_t i = 1; i < reading.size(); ++i) {
          row.push_back({prefix + reading[i].name, reading[i].value});
        }
      }
      if (first) write_csv_header(out_, row);
      write_csv_row(out_, row);
    }
    out_.flush();
  }

  std::ostream &out_;
  std::ostream &err_;
  StopSignal &stop_;
  std::optional<SlotInfo> info_;
  bool preset_noted_ = false;
};

}  // namespace

int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
        StopSignal &stop) {
  if (is_capture_command(args)) return run_capture(args, out, err, stop);
  const ParseResult parsed = parse_arguments(args);
  if (const auto *help = std::get_if<HelpText>(&parsed)) {
    out << help->text;
    return kExitOk;
  }
  if (const auto *usage = std::get_if<UsageError>(&parsed)) {
    err << "quillon-cli: error: " << usage->message << '\n';
    return kExitUsage;
  }
  Executor executor(out, err, stop);
  try {
    std::visit(executor, std::get<Request>(parsed));
  } catch (const NotApplied &stopped) {
    out.flush();
    err << "quillon-cli: " << stopped.message << '\n';
    return stopped.code;
  } catch (const std::runtime_error &failure) {
    out.flush();
    err << "quillon-cli: " << failure.what() << '\n';
    return kExitRefused;
  } catch (const EmptySlot &empty) {
    out.flush();
    err << "quillon-cli: slot " << empty.slot << " is empty: zuk_Vorell_Init(slot " << empty.slot
        << ") returned Failed (-1), no module answers\n";
    return kExitRefused;
  } catch (const Refusal &refusal) {
    out.flush();
    err << "quillon-cli: " << refusal.call << " returned " << result_name(refusal.code) << " ("
        << refusal.code << ")";
    if (const auto &info = executor.slot_info()) {
      err << "; slot " << info->slot << " holds a " << generation_name(info->generation)
          << " with firmware " << quillon::firmware_text(info->firmware);
    }
    err << '\n';
    return kExitRefused;
  }
  return kExitOk;
}

}  // namespace quillon::cli
