// The commands of quillon-cli: each opens its slot with Init, then reads or
// changes the module through the driver and prints the result.
#include <ostream>
#include <stdexcept>

#include "capture_command.hpp"
#include "cli.hpp"
#include "json_stderr.hpp"
#include "module.hpp"
#include "quillon/change.hpp"
#include "quillon/command_line.hpp"
#include "quillon/driver_calls.hpp"
#include "quillon/output_file.hpp"
#include "quillon/presence.hpp"
#include "quillon/profile.hpp"
#include "quillon/slot_service.hpp"
#include "quillon/utc_time.hpp"
#include "request.hpp"

namespace quillon::cli {

namespace {

// The slot was found empty by the command's Init.
struct EmptySlot {
  // Thrown by Executor::open and turned into the message for an empty slot in run_command, apart
  // from NotApplied because the text is made there from the number alone.
  int slot;
};

// A command that stopped before sending anything more, with its message.
struct NotApplied {
  std::string message;
  int code = kExitRefused;
};

// No channel given means all three, in ascending order, which is also the order in which they are
// read and printed.
std::vector<int> channels_of(std::optional<int> channel) {
  if (channel) return {*channel};
  return {0, 1, 2};
}

using quillon::utc_now;

// The visitor that run_command applies to the parsed request, with one call operator for each
// kind. open sets info_ and presence_ for the current slot, and the helpers that dereference them
// need it to have run first. Failures leave as exceptions, which run_command turns into one
// message and an exit code.
class Executor {
 public:
  // Notes go to err, or nowhere when quiet.
  Executor(std::ostream &out, std::ostream &err, StopSignal &stop, bool quiet)
      : out_(out), err_(quiet ? discard_ : err), stop_(stop) {}

  // What the refusal message says about the slot, once it is known.
  const std::optional<SlotInfo> &slot_info() const { return info_; }

  // Lists all eight slots, the empty and damaged ones too. A damaged slot costs only a note and
  // its state, so it does not hide the others.
  void operator()(const SlotsRequest &request) {
    std::vector<command_line::SlotSummary> slots;
    // The same facts are kept twice: rows feed the table and CSV writers, slots the shared JSON
    // form.
    std::vector<Record> rows;
    for (int slot = 0; slot < 8; ++slot) {
      command_line::SlotSummary summary;
      summary.slot = slot;
      if (const std::optional<SlotInfo> info = attach_slot(slot)) {
        summary.state = "module";
        summary.generation = generation_name(info->generation);
        summary.firmware = info->firmware;
      } else if (const std::optional<std::string> damage = quillon::slot_damage(slot)) {
        summary.state = "damaged";
        err_ << "quillon-cli: note: " << *damage << '\n';
      }
      // A slot without known firmware gets an empty Value and not a shorter row, so the columns
      // are the same for each slot and the header taken from the first row fits them all.
      const auto firmware = summary.firmware ? Value{Firmware{*summary.firmware}} : Value{};
      rows.push_back({{"slot", slot},
                      {"state", summary.state},
                      {"generation", summary.generation ? Value{*summary.generation} : Value{}},
                      {"firmware", firmware}});
      slots.push_back(summary);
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
        // The slot schema every tool writes (quillon-sim status too).
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const command_line::SlotSummary &slot : slots) {
          array.push_back(command_line::slot_json(slot));
        }
        write_json(out_, array);
        out_ << '\n';
        break;
      }
    }
  }

  // Every slot is read before anything is printed, so a refusal on a later slot leaves no half
  // result on the output.
  void operator()(const ReadRequest &request) {
    std::vector<Document> documents;
    for (const int slot : slots_of(request.slots)) {
      open(slot);
      presence_->require();
      Document document{slot_record(*info_), {}};
      for (const int channel : channels_of(request.channel)) {
        document.channels.push_back(read_channel(slot, channel));
      }
      documents.push_back(std::move(document));
    }
    // A line template replaces the format and prints one line per channel, the slot's fields
    // first: two slots with three channels give six lines.
    if (request.line) {
      for (const Document &document : documents) {
        for (const Record &channel : document.channels) {
          Record values = document.top;
          values.insert(values.end(), channel.begin(), channel.end());
          out_ << request.line->render(values) << '\n';
        }
      }
      return;
    }
    write_many(documents, request.format, request.slots.single());
  }

  // Reads in cycles until the count, the timeout or a stop signal ends it; these three are normal
  // ends and return without an exception. A lost module or failed output throws, with the number
  // of lines already out.
  void operator()(const WatchRequest &request) {
    // Every slot is opened, and found holding a module, before the first line.
    std::vector<quillon::PresenceCheck> modules;
    for (const int slot : slots_of(request.slots)) {
      open(slot);
      // Copied, because the next open replaces presence_. Each cycle can then check every module
      // against what it was at the start.
      modules.push_back(*presence_);
    }
    const std::vector<int> channels = channels_of(request.channel);
    stop_.arm();
    const auto start = stop_.now();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Counted from start, which is taken after the slots are open, so the time spent opening them
    // does not use up the timeout.
    if (request.timeout) deadline = start + *request.timeout;
    auto next = start;
    // Counts cycles, while lines counts printed lines: with two slots, three channels and a line
    // template, one cycle adds 1 here and 6 there. --count is compared with this one.
    long long readings_taken = 0;
    long long lines = 0;
    std::string end = "done";
    for (;;) {
      try {
        // A module that stops answering or is replaced ends the watch: its
        // readings would be those of an empty slot or of another module.
        for (const quillon::PresenceCheck &module : modules) module.require();
        // Time and elapsed are taken once per cycle, so the lines of one cycle carry equal values
        // and can be matched, although the slots are read one after the other.
        const std::string time = utc_now();
        const auto taken = stop_.now();
        const Seconds elapsed{std::chrono::duration<double>(taken - start).count()};
        // Kept apart from lines until check_written has passed. If the output fails in the fourth
        // cycle of two lines each, the message says 6, not 7 or 8.
        long long written = 0;  // counted once they are out
        for (const quillon::PresenceCheck &module : modules) {
          const int slot = module.opened().slot;
          info_ = module.opened();  // a refusal names the slot being read
          std::vector<Record> readings;
          readings.reserve(channels.size());
          for (const int channel : channels) readings.push_back(read_channel(slot, channel));
          if (request.line) {
            for (const Record &reading : readings) {
              Record values{{"time", time}, {"elapsed_s", elapsed}};
              const Record top = slot_record(module.opened());
              values.insert(values.end(), top.begin(), top.end());
              values.insert(values.end(), reading.begin(), reading.end());
              out_ << request.line->render(values) << '\n';
              ++written;
            }
          } else {
            const Record line{{"time", time}, {"elapsed_s", elapsed}, {"slot", slot}};
            // The sum is 0 only for the very first line of the watch, which is how the CSV header
            // comes out once and not once per cycle or slot.
            write_watch_line(line, readings, request.format, lines + written == 0);
            ++written;
          }
        }
        // Checked in each cycle, so a watch without a count ends when its output is gone instead
        // of reading on for nobody.
        quillon::check_written(out_);
        lines += written;
      } catch (const quillon::ModuleGone &gone) {
        // Rethrown as NotApplied to add the line count, which is known only here. A Refusal from a
        // driver call is not caught in this loop and reaches run_command with info_ naming the
        // slot.
        throw NotApplied{std::string(gone.what()) +
                         "; watch stopped, lines written: " + std::to_string(lines)};
      } catch (const quillon::OutputError &failed) {
        throw NotApplied{std::string(failed.what()) +
                         "; watch stopped, lines written: " + std::to_string(lines)};
      }
      ++readings_taken;
      // Tested before the wait, so the command ends right after its last reading and not one
      // interval later.
      if (request.count && readings_taken == *request.count) break;
      // Adds to the planned time, not to the present one, so the duration of a cycle does not make
      // the schedule drift.
      next += request.interval;
      const auto now = stop_.now();
      // With an interval of 100 ms, a reading planned for 300 ms but reached at 450 ms moves to
      // 450, and the next is planned for 550. Without this the missed readings would follow in a
      // burst.
      if (next < now) next = now;  // a slow cycle delays the following ones
      // Sleeps to the nearer of the next reading and the timeout, so a long interval cannot delay
      // the timeout.
      if (stop_.wait_until(deadline ? std::min(next, *deadline) : next)) {
        end = "stopped by " + stop_.stop_name();
        break;
      }
      // When both moments coincide the timeout wins: with an interval of 1 s and a timeout of 3 s,
      // readings start at 0, 1 and 2 s and none at 3. The first cycle runs before any deadline is
      // looked at.
      if (deadline && stop_.now() >= *deadline) {
        end = "timed out after " + duration_text(*request.timeout);
        break;
      }
    }
    err_ << "quillon-cli: watch " << end << "; lines written: " << lines << '\n';
  }

  void operator()(const ConfigRequest &request) {
    // Saving works on one slot and takes the first one listed without going through slots_of, so
    // the list must not be empty here.
    if (request.save) {
      save_profile(request.slots.slots.front(), *request.save);
      return;
    }
    std::vector<Document> documents;
    for (const int slot : slots_of(request.slots)) {
      open(slot);
      presence_->require();
      documents.push_back(settings_document(slot, channels_of(request.channel)));
    }
    write_many(documents, request.format, request.slots.single());
  }

  void operator()(const ApplyRequest &request) {
    open(request.slot);
    // Both refusals, for a profile that does not match the module and for a change it cannot take,
    // come before the first call that alters anything, which is why they can say that nothing was
    // sent.
    if (const std::optional<std::string> problem = quillon::mismatch(request.profile, *info_)) {
      throw NotApplied{request.file + ": " + *problem + "; nothing was sent"};
    }
    const quillon::SlotChange change = quillon::profile_change(request.profile);
    refuse_unless_possible(change);
    err_ << "quillon-cli: note: " << quillon::apply_warning(info_->generation) << '\n';
    preset_noted_ = true;  // the warning says where a Vorell's preset lives
    // Placed directly before the change, as the module may have been pulled or replaced since
    // open; the settings must not land in another one.
    presence_->require();
    quillon::apply_change(change, *info_);
    // Prints what is read back after the change, not the values from the file.
    print_settings(request.slot, {0, 1, 2}, request.format);
  }

  // set, trigger and ext-signal.
  void operator()(const ChangeRequest &request) {
    open(request.slot);
    refuse_unless_possible(request.change);
    presence_->require();
    quillon::apply_change(request.change, *info_);
    // With a channel to show, the output is the slot's settings and that channel's. Without one
    // only the slot's own settings are printed and the channel list stays empty.
    if (request.shown_channel) {
      print_settings(request.slot, {*request.shown_channel}, request.format);
      return;
    }
    Document document{slot_record(*info_), {}};
    for (Field &setting : slot_settings(request.slot)) document.top.push_back(std::move(setting));
    write_document(out_, document, request.format);
  }

  void operator()(const ChannelActionRequest &request) {
    open(request.slot);
    presence_->require();
    // Channels are handled one by one and each line follows its call. If the call for channel 1
    // throws, the line for channel 0 remains and channel 1 and 2 have none.
    for (const int channel : channels_of(request.channel)) {
      switch (request.action) {
        case ChannelActionRequest::Action::Reset:
          quillon::calls::reset_encoder(request.slot, channel);
          out_ << "slot " << request.slot << ", channel " << channel << ": count reset\n";
          break;
        case ChannelActionRequest::Action::ClearIndex:
          quillon::calls::clear_latched_index(request.slot, channel);
          out_ << "slot " << request.slot << ", channel " << channel << ": latched index cleared\n";
          break;
        case ChannelActionRequest::Action::ClearNext:
          quillon::calls::clear_next_position(request.slot, channel);
          out_ << "slot " << request.slot << ", channel " << channel << ": next position cleared\n";
          break;
      }
    }
  }

  // Needs no slot, and run_command leaves out the backplane check for this request, so the version
  // can be shown without a usable backplane.
  void operator()(const VersionRequest &) {
    out_ << command_line::version_text("quillon-cli", "driver library",
                                       quillon::calls::lib_version(), quillon::calls::lib_date());
  }

 private:
  // Makes slot the current one by replacing info_ and presence_. When it throws, info_ is empty,
  // so a message made afterwards cannot describe the slot opened before.
  void open(int slot) {
    info_ = attach_slot(slot);
    if (!info_) {
      // Damage is looked for before the slot is called empty, since attaching yields nothing in
      // both cases and the user should learn which it is.
      if (const std::optional<std::string> damage = quillon::slot_damage(slot)) {
        throw NotApplied{*damage};
      }
      throw EmptySlot{slot};
    }
    presence_.emplace(*info_);
  }

  // A change the module cannot take is refused before any driver call.
  void refuse_unless_possible(const quillon::SlotChange &change) const {
    if (const std::optional<quillon::ChangeProblem> problem =
            quillon::check_change(change, *info_)) {
      throw NotApplied{problem->message + "; nothing was sent"};
    }
  }

  // The slots asked for: those given, or every slot holding a module.
  std::vector<int> slots_of(const SlotChoice &choice) {
    // Listed slots are returned unchecked; open judges them later. For all modules each slot is
    // probed, and a damaged one is noted and passed over. This does not set info_, so callers
    // still have to open each slot.
    if (!choice.every_module) return choice.slots;
    std::vector<int> slots;
    for (int slot = 0; slot < kSlotCount; ++slot) {
      if (attach_slot(slot)) {
        slots.push_back(slot);
      } else if (const std::optional<std::string> damage = quillon::slot_damage(slot)) {
        err_ << "quillon-cli: note: " << *damage << '\n';
      }
    }
    // Guarantees at least one slot when all were asked for, so the callers have a document to
    // write.
    if (slots.empty()) throw NotApplied{"--slot all: no slot holds a module"};
    return slots;
  }

  // One slot's document as written alone; several as one array or table.
  void write_many(const std::vector<Document> &documents, Format format, bool single) {
    // single comes from the slots asked for, not from the number of documents, so the shape of the
    // output does not change with the number of modules found.
    if (single) {
      write_document(out_, documents.front(), format);
    } else {
      write_documents(out_, documents, format);
    }
  }

  // "10s", "1500ms".
  static std::string duration_text(std::chrono::milliseconds duration) {
    constexpr long long kPerSecond = 1000;
    if (duration.count() % kPerSecond == 0)
      return std::to_string(duration.count() / kPerSecond) + "s";
    return std::to_string(duration.count()) + "ms";
  }

  Document settings_document(int slot, const std::vector<int> &channels) {
    // The note appears once per command, even when several Vorell modules are listed. The apply
    // command sets the flag itself because its own warning already covers this.
    if (info_->generation == Generation::Vorell && !preset_noted_) {
      err_ << "quillon-cli: note: a Vorell's preset is kept by the driver of this process and "
              "ends with it: other programs do not see it, and the next command starts from 0\n";
      preset_noted_ = true;
    }
    Document document{slot_record(*info_), {}};
    for (Field &setting : slot_settings(slot)) document.top.push_back(std::move(setting));
    for (const int channel : channels) document.channels.push_back(channel_settings(slot, channel));
    return document;
  }

  void print_settings(int slot, const std::vector<int> &channels, Format format) {
    write_document(out_, settings_document(slot, channels), format);
  }

  // The target is checked before the module is read: a device, FIFO or
  // directory is refused, and an existing file is only replaced once the
  // profile is whole.
  void save_profile(int slot, const std::string &target) {
    // Built inside a lambda so that an OutputError can be reworded while file is still initialised
    // in one step, without an empty state in between.
    quillon::OutputFile file = [&] {
      try {
        return quillon::OutputFile(target, out_);
      } catch (const quillon::OutputError &refused) {
        throw NotApplied{"--save " + std::string(refused.what()) + "; nothing was read"};
      }
    }();
    open(slot);
    presence_->require();
    // The whole profile is read before the first character is written; a refusal in between
    // therefore skips the commit.
    const quillon::Profile profile = quillon::read_profile(*info_);
    file.stream() << quillon::to_text(profile);
    file.commit();
    // With standard output as target the profile itself is on out_, and this sentence would end up
    // in the middle of the user's data.
    if (!file.is_standard_output()) {
      out_ << "slot " << slot << ": the settings of the " << generation_name(info_->generation)
           << " (firmware " << quillon::firmware_text(info_->firmware) << ") saved to " << target
           << '\n';
    }
    if (info_->generation == Generation::Vorell) {
      err_ << "quillon-cli: note: a Vorell's preset lives in the driver of the program that set "
              "it; this command's driver holds none, so the profile holds preset 0\n";
    }
  }

  // JSON gives one object per line with a channels array and has no use for first. The other
  // formats put all channels side by side in one row.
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
        // The first field of a reading is its channel number: it becomes the prefix, such as
        // "ch1_", and the loop starts at 1 to leave it out as a column. Each reading therefore
        // needs that field in front.
        const std::string prefix = "ch" + text(reading.front().value, Format::Csv) + "_";
        for (std::size_t i = 1; i < reading.size(); ++i) {
          row.push_back({prefix + reading[i].name, reading[i].value});
        }
      }
      if (first) write_csv_header(out_, row);
      write_csv_row(out_, row);
    }
  }

  static constexpr int kSlotCount = 8;

  std::ostream discard_{nullptr};  // where notes go when quiet
  std::ostream &out_;
  std::ostream &err_;
  StopSignal &stop_;
  // The slot in hand, or empty before open and after it failed. It outlives an exception, so
  // run_command can still name the module in a refusal.
  std::optional<SlotInfo> info_;
  std::optional<quillon::PresenceCheck> presence_;
  bool preset_noted_ = false;
};

// The command, with err already JSON lines when json.
int run_command(const std::vector<std::string> &args, bool json, std::ostream &out,
                std::ostream &err, StopSignal &stop) {
  // Handed over before parse_arguments, because capture has its own parser, error reporting and
  // backplane check.
  if (is_capture_command(args)) return run_capture(args, out, err, stop);
  // One line on stderr (a JSON object when JSON was asked for).
  const auto fail = [&](const std::string &message, int code) {
    out.flush();  // what was written before the error comes before its line
    command_line::write_error(err, "quillon-cli", message, code, json);
    return code;
  };
  const ParseResult parsed = parse_arguments(args);
  if (const auto *usage = std::get_if<UsageError>(&parsed)) {
    return fail(usage->message, kExitUsage);
  }
  const auto *command = std::get_if<Command>(&parsed);
  // command is null when the parse result is help, and quiet then counts as false. Declared
  // outside the try block because the handler for Refusal asks it for the slot.
  Executor executor(out, err, stop, command != nullptr && command->quiet);
  try {
    if (const auto *help = std::get_if<HelpText>(&parsed)) {
      out << help->text;
    } else {
      // An unusable backplane is an empty bus: not eight empty slots.
      if (!std::holds_alternative<VersionRequest>(command->request)) {
        quillon::require_slot_service();
      }
      // Passed as an lvalue, so the visit works on this very object and the info_ it sets is still
      // there for the handlers below.
      std::visit(executor, command->request);
    }
    // Runs after help and after each command that returned normally: a result that could not be
    // written must not exit with 0.
    quillon::check_written(out);
  } catch (const NotApplied &stopped) {
    return fail(stopped.message, stopped.code);
  } catch (const quillon::OutputError &failed) {
    return fail(failed.what(), kExitRefused);
  } catch (const quillon::ModuleGone &gone) {
    return fail(gone.what(), kExitRefused);
  } catch (const quillon::ChangeRefused &refused) {
    return fail(refused.problem.message + "; nothing was sent", kExitRefused);
  } catch (const std::runtime_error &failure) {
    // Handlers are tried from top to bottom, so the more specific ones above, with their own
    // wording, have to stay ahead of this general one.
    return fail(failure.what(), kExitRefused);
  } catch (const EmptySlot &empty) {
    return fail(quillon::empty_slot_text(empty.slot), kExitRefused);
  } catch (const Refusal &refusal) {
    std::string message = refusal.call + " returned " + result_name(refusal.code) + " (" +
                          std::to_string(refusal.code) + ")";
    // Slot details are added only if a slot had been opened. During a watch over several slots,
    // info_ is the one being read when the call was refused.
    if (const auto &info = executor.slot_info()) {
      message += "; slot " + std::to_string(info->slot) + " holds a " +
                 generation_name(info->generation) + " with firmware " +
                 quillon::firmware_text(info->firmware);
    }
    return fail(message, kExitRefused);
  }
  return kExitOk;
}

}  // namespace

int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &plain_err,
        StopSignal &stop) {
  // Read from the raw arguments, so that even a parse error is reported as JSON when that was
  // asked for.
  const bool json = command_line::json_requested(args);
  // With JSON, every line on stderr is a JSON object: notes too.
  JsonLineBuffer json_lines(plain_err);
  std::ostream json_err(&json_lines);
  // One reference chosen here serves the whole command; the code below need not know which form
  // its notes take on the way out.
  std::ostream &err = json ? json_err : plain_err;
  const int code = run_command(args, json, out, err, stop);
  // Called once run_command has returned and no more text can arrive, and before the buffer goes
  // out of scope.
  if (json) json_lines.finish();
  return code;
}

}  // namespace quillon::cli
