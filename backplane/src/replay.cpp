/*
 * Turns a comma-separated table of counter readings into timed, relative positions and latch
 * events, then plays them into an emulated module's encoders. read_record() parses and unwraps the
 * rows, using the columns parse_channel_map() chose or a capture's own names, and slot_target()
 * finds what is to be steered. Player holds the played channels in begin(), fires due latches and
 * steers row by row in advance(), and gives the channels back in finish(). play() is the loop
 * around these calls: it sleeps until the time advance() names and looks at the stop flag in
 * between.
 */
#include "zuksdk/replay.hpp"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <istream>
#include <map>
#include <string_view>

#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/emulated_module.hpp"
#include "zuksdk/emu/encoder.hpp"
#include "zuksdk/shared_backplane.hpp"

namespace zuksdk::replay {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// While a play holds a channel's index marks off: one mark every 2^40
// counts, and the shaft moved half of that away from the nearest.
constexpr std::int64_t kHeldRevolution = emu::SimulatedEncoder::kLargestCountsPerRevolution;
constexpr std::int64_t kHeldShift = kHeldRevolution / 2;
constexpr double kMinSpeed = 0.001;
constexpr double kMaxSpeed = 1000;
constexpr std::int64_t kPollNs = 50'000'000;  // how often play() looks at stop
// Times beyond this (about 146 years) are refused, so that no sum overflows.
constexpr std::int64_t kTimeLimit = std::int64_t{1} << 62;

std::string at_line(std::size_t line, const std::string &what) {
  return "line " + std::to_string(line) + ": " + what;
}

// A carriage return is dropped at the end only, so lines ending in CR LF read like plain ones.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Empty cells are kept: "5,,7," gives four cells, and an empty line gives one empty cell. The
// cells are views into the line's storage, so they end with it.
std::vector<std::string_view> cells_of(std::string_view line) {
  std::vector<std::string_view> cells;
  for (;;) {
    const std::size_t comma = line.find(',');
    cells.push_back(trimmed(line.substr(0, comma)));
    if (comma == std::string_view::npos) return cells;
    line.remove_prefix(comma + 1);
  }
}

// Takes the whole cell or nothing: "12x", an empty cell and a value beyond 64 bits give nullopt.
// from_chars does not accept a leading plus, hence the strip.
std::optional<std::int64_t> integer_of(std::string_view text) {
  std::int64_t value = 0;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The step from one 32-bit count to the next, the shorter way round.
std::int64_t step(std::int32_t from, std::int32_t to) {
  // Unsigned subtraction wraps modulo 2^32 and the cast reads the result as signed, so 2147483647
  // to -2147483648 is a step of +1. A real move of more than 2^31 counts between two rows cannot
  // be told from the shorter one the other way.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(to) -
                                   static_cast<std::uint32_t>(from));
}

// How a row's time is written.
struct TimeColumns {
  int time = -1;  // the column
  std::int64_t unit_ns = 1;
  bool decimal = false;
  int wake = -1;  // a capture's: the middle of the read when both are there
  int done = -1;
};

// A column number of -1 means that the header has no such column or the channel is not played.
struct ChannelColumns {
  int position = -1;
  int index_latched = -1;
  int trigger_latched = -1;
  int z = -1;
};

int find(const std::vector<std::string> &names, const std::string &name) {
  const auto found = std::find(names.begin(), names.end(), name);
  return found == names.end() ? -1 : static_cast<int>(found - names.begin());
}

// deadline_ns is looked for first, so a record that has it is read as a capture even if time_ns is
// there too. Among the other names the order of the list decides.
TimeColumns time_columns(const std::vector<std::string> &names, std::size_t line) {
  TimeColumns t;
  if ((t.time = find(names, "deadline_ns")) >= 0) {
    t.wake = find(names, "wake_ns");
    t.done = find(names, "done_ns");
    return t;
  }
  struct Unit {
    const char *name;
    std::int64_t ns;
  };
  for (const Unit unit : {Unit{"time_ns", 1}, Unit{"time_us", 1000}, Unit{"time_ms", 1'000'000},
                          Unit{"time_s", kNanosPerSecond}}) {
    if ((t.time = find(names, unit.name)) >= 0) {
      t.unit_ns = unit.ns;
      // Nanosecond cells are parsed as integers because a double is exact for whole numbers only
      // up to 2^53, about 104 days in nanoseconds. Coarser units may have a fraction: 1.5 in
      // time_s becomes 1500000000.
      t.decimal = unit.ns != 1;
      return t;
    }
  }
  throw ReplayError(at_line(line,
                            "no time column: name one deadline_ns (a capture), time_ns, time_us, "
                            "time_ms or time_s"));
}

// The time of a cell in nanoseconds.
std::int64_t time_of(std::string_view cell, const TimeColumns &t, std::size_t line) {
  if (!t.decimal) {
    const auto value = integer_of(cell);
    if (!value || *value <= -kTimeLimit || *value >= kTimeLimit) {
      throw ReplayError(at_line(
          line, "the time \"" + std::string(cell) + "\" is not an integer number of nanoseconds"));
    }
    return *value;
  }
  double value = 0;
  std::string_view text = cell;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // The fixed format stops at an exponent, so "1e3" leaves text over and is refused. from_chars
  // does accept "inf" and "nan", hence the isfinite() test before rounding.
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  const double ns = value * static_cast<double>(t.unit_ns);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(ns) || std::fabs(ns) >= static_cast<double>(kTimeLimit)) {
    throw ReplayError(at_line(line, "the time \"" + std::string(cell) + "\" is not a number"));
  }
  return std::llround(ns);
}

// An empty cell means no reading and gives nullopt; text that is not a signed 32-bit number
// throws.
std::optional<std::int32_t> count_of(std::string_view cell, const char *what, std::size_t line) {
  if (cell.empty()) return std::nullopt;
  const auto value = integer_of(cell);
  if (!value || *value < INT32_MIN || *value > INT32_MAX) {
    throw ReplayError(
        at_line(line, std::string(what) + " \"" + std::string(cell) + "\" is not a 32-bit count"));
  }
  return static_cast<std::int32_t>(*value);
}

bool flag_set(const std::vector<std::string_view> &cells, int column) {
  return column >= 0 && cells[static_cast<std::size_t>(column)] == "1";
}

// When, between rows k-1 and k, the move passed `latched` (relative); the
// middle of the two when it stood still or the count lies outside the move.
std::int64_t time_at(const Record &r, int ch, std::size_t k, std::int64_t latched) {
  const auto &p = r.positions[static_cast<std::size_t>(ch)];
  const std::int64_t t0 = r.times_ns[k - 1];
  const std::int64_t t1 = r.times_ns[k];
  const std::int64_t p0 = p[k - 1];
  const std::int64_t p1 = p[k];
  if (p0 == p1 || latched < std::min(p0, p1) || latched > std::max(p0, p1)) {
    return t0 + (t1 - t0) / 2;
  }
  // A linear share of the move: from 100 at 0 ns to 200 at 1000 ns, a latch at 150 gives 0.5 and
  // so 500 ns. In a falling move both differences are negative, so the share still lies between 0
  // and 1.
  const long double share =
      static_cast<long double>(latched - p0) / static_cast<long double>(p1 - p0);
  return t0 + static_cast<std::int64_t>(std::llround(share * static_cast<long double>(t1 - t0)));
}

}  // namespace

// Each item splits at its last colon, so a column name may itself hold one. A lone digit 0 to 2 is
// short for a capture's column: "0:0,2:1" sends ch0_position to channel 0 and ch2_position to
// channel 1. A channel can be driven only once, but one column may drive several. Empty text
// counts as one empty item and is refused.
std::vector<ColumnChoice> parse_channel_map(const std::string &text) {
  std::vector<ColumnChoice> choices;
  std::array<bool, emu::kChannelCount> taken{};
  for (const std::string_view item : cells_of(text)) {
    const std::size_t colon = item.rfind(':');
    const std::string_view column = colon == std::string_view::npos ? item : item.substr(0, colon);
    const std::string_view channel =
        colon == std::string_view::npos ? std::string_view() : item.substr(colon + 1);
    const auto number = integer_of(channel);
    if (column.empty() || !number || *number < 0 || *number >= emu::kChannelCount) {
      throw ReplayError(
          "--channels takes COLUMN:C items, such as 0:0,2:1 or axis_x:2 (C a "
          "channel 0 to 2), not \"" +
          std::string(item) + "\"");
    }
    if (taken[static_cast<std::size_t>(*number)]) {
      throw ReplayError("--channels drives channel " + std::to_string(*number) + " twice");
    }
    taken[static_cast<std::size_t>(*number)] = true;
    std::string name(column);
    if (name.size() == 1 && name[0] >= '0' && name[0] <= '2')
      name = std::string("ch").append(name).append("_position");
    choices.push_back({name, static_cast<int>(*number)});
  }
  return choices;
}

// Settles the columns from the header, then takes the rows in one pass and throws ReplayError at
// the first malformed one. Each accepted row adds one time and one position for each played
// channel, so these lists share their index. Dropped rows leave the carried values alone, so the
// next step spans the gap. Empty `channels` selects a capture's own position columns.
Record read_record(std::istream &in, const std::vector<ColumnChoice> &channels) {
  Record r;
  std::string text;
  std::size_t line = 0;
  std::vector<std::string> names;
  while (names.empty() && std::getline(in, text)) {
    ++line;
    const std::string_view row = trimmed(text);
    if (row.empty() || row.front() == '#') continue;
    // The names are copied because the cells view `text`, which the next getline() overwrites.
    for (const std::string_view cell : cells_of(row)) names.emplace_back(cell);
  }
  if (names.empty()) throw ReplayError("no header row: the record is empty");
  const std::size_t header_line = line;
  const TimeColumns time = time_columns(names, header_line);
  const int skipped = find(names, "skipped");
  const int lost = find(names, "lost");
  const int failed = find(names, "failed");

  std::array<ChannelColumns, emu::kChannelCount> columns{};
  std::vector<ColumnChoice> chosen = channels;
  if (chosen.empty()) {
    for (int ch = 0; ch < emu::kChannelCount; ++ch) {
      const std::string name = "ch" + std::to_string(ch) + "_position";
      if (find(names, name) >= 0) chosen.push_back({name, ch});
    }
    if (chosen.empty()) {
      throw ReplayError(at_line(header_line,
                                "no position column: a capture's are ch0_position to "
                                "ch2_position; name others with --channels COLUMN:C"));
    }
  }
  for (const ColumnChoice &choice : chosen) {
    // The channel is used as an index as it stands, so a caller must give 0 to kChannelCount - 1,
    // as parse_channel_map() does.
    ChannelColumns &c = columns[static_cast<std::size_t>(choice.channel)];
    c.position = find(names, choice.column);
    if (c.position < 0) {
      throw ReplayError(at_line(header_line, "no column " + choice.column));
    }
    r.played[static_cast<std::size_t>(choice.channel)] = true;
    const std::string suffix = "_position";
    // Only a name of the form chN_position, 12 characters long, brings its latch columns along.
    // They follow the source column and not the driven channel: ch2_position sent to channel 1
    // takes ch2_index_latched with it.
    if (choice.column.size() == 12 && choice.column.starts_with("ch") &&
        choice.column.ends_with(suffix)) {
      const std::string prefix = choice.column.substr(0, 4);
      c.index_latched = find(names, prefix + "index_latched");
      c.trigger_latched = find(names, prefix + "trigger_latched");
      c.z = find(names, prefix + "z");
    }
  }

  // `last` holds the raw counts of the previous accepted row. The optionals stay empty until a
  // latch or Z column first has a value, so that first value is only a baseline and fires nothing.
  std::array<std::int32_t, emu::kChannelCount> last{};
  std::array<std::optional<std::int32_t>, emu::kChannelCount> index_before;
  std::array<std::optional<std::int32_t>, emu::kChannelCount> trigger_before;
  std::array<std::optional<std::int32_t>, emu::kChannelCount> z_before;
  std::int64_t first_time = 0;
  while (std::getline(in, text)) {
    ++line;
    const std::string_view row = trimmed(text);
    if (row.empty() || row.front() == '#') continue;
    const std::vector<std::string_view> cells = cells_of(row);
    if (cells.size() != names.size()) {
      throw ReplayError(at_line(line, "it has " + std::to_string(cells.size()) +
                                          " cells, the header " + std::to_string(names.size())));
    }
    // Such rows are left before their counts and time are parsed, so those cells may hold
    // anything; the number of cells must still match.
    if (flag_set(cells, skipped) || flag_set(cells, lost) || flag_set(cells, failed)) continue;
    std::array<std::optional<std::int32_t>, emu::kChannelCount> counts;
    bool complete = true;
    for (int ch = 0; ch < emu::kChannelCount; ++ch) {
      const ChannelColumns &c = columns[static_cast<std::size_t>(ch)];
      if (c.position < 0) continue;
      counts[static_cast<std::size_t>(ch)] =
          count_of(cells[static_cast<std::size_t>(c.position)], "the position", line);
      // All played channels share one list of times, so a single blank count drops the row for
      // every channel.
      complete = complete && counts[static_cast<std::size_t>(ch)].has_value();
    }
    if (!complete) continue;  // a row without a reading
    std::int64_t t = time_of(cells[static_cast<std::size_t>(time.time)], time, line);
    if (time.wake >= 0 && time.done >= 0) {
      const std::string_view wake = cells[static_cast<std::size_t>(time.wake)];
      const std::string_view done = cells[static_cast<std::size_t>(time.done)];
      if (!wake.empty() && !done.empty()) {
        // Each time is halved before the addition, so two odd times give 1 ns less than the true
        // middle: 3 and 5 give 1 + 2 = 3. If either cell is blank, the deadline stands.
        t = time_of(wake, time, line) / 2 + time_of(done, time, line) / 2;
      }
    }
    // The first accepted row becomes time 0; the row search in Player::advance() relies on that.
    if (r.times_ns.empty()) first_time = t;
    t -= first_time;
    if (t >= kMaxSpanNs) {
      throw ReplayError(at_line(line, "the record spans more than 13 days from its first row"));
    }
    // An equal time is refused as well: the interpolation and the row search both need strictly
    // rising times.
    if (!r.times_ns.empty() && t <= r.times_ns.back()) {
      throw ReplayError(at_line(line, "its time is not later than the row before"));
    }
    if (r.times_ns.size() == kMaxRows) {
      throw ReplayError(
          at_line(line, "the record holds more than " + std::to_string(kMaxRows) + " rows"));
    }
    r.times_ns.push_back(t);
    const std::size_t k = r.times_ns.size() - 1;
    for (int ch = 0; ch < emu::kChannelCount; ++ch) {
      const auto at = static_cast<std::size_t>(ch);
      if (!r.played[at]) continue;
      const std::int32_t count = *counts[at];
      auto &p = r.positions[at];
      // Adding up the steps unwraps the counter: raw counts 2147483647 and then -2147483648 become
      // positions 0 and 1.
      p.push_back(k == 0 ? 0 : p.back() + step(last[at], count));
      // A latched count, relative and unwrapped as the positions are.
      const auto relative = [&](std::int32_t latched) {
        // Right only while last[at] is still the previous row's count, so it must be called before
        // last[at] is updated below, and only with k above 0.
        return p[k - 1] + step(last[at], latched);
      };
      const ChannelColumns &c = columns[at];
      if (c.index_latched >= 0) {
        const auto now =
            count_of(cells[static_cast<std::size_t>(c.index_latched)], "the index latch", line);
        // A change to 0 where the move did not pass 0 is a clear, not a latch.
        if (k > 0 && now && index_before[at] && *now != *index_before[at]) {
          const std::int64_t latched = relative(*now);
          // The reads of a row are not one instant: a latch may show one
          // row's step after the count passed it.
          const std::int64_t span = std::abs(p[k] - p[k - 1]) + 1;
          // For a move from 100 to 110 the span is 11, so a latch from 89 to 121 counts as passed.
          // This decides only when the new value is 0; a change to another value is taken as a
          // latch in any case.
          const bool passed = latched >= std::min(p[k - 1], p[k]) - span &&
                              latched <= std::max(p[k - 1], p[k]) + span;
          if (*now != 0 || passed) {
            LatchEvent event{time_at(r, ch, k, latched), false, ch, {}, {}};
            event.at[at] = true;
            event.position[at] = latched;
            r.events.push_back(event);
          }
        }
        if (now) index_before[at] = now;
      } else if (c.z >= 0) {
        const auto now = count_of(cells[static_cast<std::size_t>(c.z)], "the Z level", line);
        // Used when there is no index latch column. A rise from 0 to 1 tells only that the level
        // changed since the last reading, so the event takes this row's own time and position.
        if (k > 0 && now && z_before[at] && *now == 1 && *z_before[at] == 0) {
          LatchEvent event{r.times_ns[k], false, ch, {}, {}};
          event.at[at] = true;
          event.position[at] = p[k];
          r.events.push_back(event);
        }
        if (now) z_before[at] = now;
      }
      last[at] = count;
    }
    // One external trigger pulse latches every enabled channel at once.
    std::optional<LatchEvent> pulse;
    for (int ch = 0; ch < emu::kChannelCount; ++ch) {
      const auto at = static_cast<std::size_t>(ch);
      const ChannelColumns &c = columns[at];
      if (!r.played[at] || c.trigger_latched < 0) continue;
      const auto now = count_of(cells[static_cast<std::size_t>(c.trigger_latched)],
                                "the external-trigger latch", line);
      if (k > 0 && now && trigger_before[at] && *now != *trigger_before[at]) {
        const auto &p = r.positions[at];
        // last[] already holds this row's count: step back from it.
        const std::int64_t latched = p[k] + step(last[at], *now);
        // The lowest-numbered channel whose latch changed sets the time of the pulse. Later
        // channels only add their positions to the same event, so a row gives at most one trigger
        // event.
        if (!pulse) pulse = LatchEvent{time_at(r, ch, k, latched), true, ch, {}, {}};
        pulse->at[at] = true;
        pulse->position[at] = latched;
      }
      if (now) trigger_before[at] = now;
    }
    if (pulse) r.events.push_back(*pulse);
  }
  if (r.times_ns.empty()) {
    throw ReplayError("no row with a reading of every played channel after the header (line " +
                      std::to_string(header_line) + ")");
  }
  // Times are interpolated per channel, so events can be found out of order. Player::advance()
  // stops at the first event not yet due and therefore needs them ascending; a stable sort keeps
  // equal times in the order found.
  std::stable_sort(r.events.begin(), r.events.end(),
                   [](const LatchEvent &a, const LatchEvent &b) { return a.time_ns < b.time_ns; });
  return r;
}

// ---- Targets -----------------------------------------------------------------

Target::~Target() = default;

namespace {

std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

// Steers a slot through the shared backplane, on the system's monotonic clock. It keeps only a
// reference, so the SharedBackplane must outlive it.
class SharedTarget final : public Target {
 public:
  SharedTarget(SharedBackplane &shared, int slot) : shared_(shared), slot_(slot) {}
  std::int64_t now_ns() override { return monotonic_ns(); }
  std::array<emu::ChannelState, emu::kChannelCount> steer(const emu::Steering &s) override {
    return shared_.steer(slot_, s);
  }

 private:
  SharedBackplane &shared_;
  int slot_;
};

// Steers a module directly and takes the time from the module's own clock. The shared_ptr keeps
// the module alive as long as the target.
class ModuleTarget final : public Target {
 public:
  explicit ModuleTarget(std::shared_ptr<emu::EmulatedModule> module) : module_(std::move(module)) {}
  std::int64_t now_ns() override { return module_->clock()->now().count(); }
  std::array<emu::ChannelState, emu::kChannelCount> steer(const emu::Steering &s) override {
    return module_->steer(s);
  }

 private:
  std::shared_ptr<emu::EmulatedModule> module_;
};

}  // namespace

// A shared backplane takes precedence, and then the kind of module in the slot is not looked at
// here. Otherwise a device that is not an EmulatedModule fails the cast and is refused.
std::unique_ptr<Target> slot_target(Backplane &backplane, int slot) {
  if (slot < 0 || slot >= kSlotCount) throw std::out_of_range("slot must be 0 to 7");
  if (SharedBackplane *shared = backplane.shared()) {
    return std::make_unique<SharedTarget>(*shared, slot);
  }
  auto module = std::dynamic_pointer_cast<emu::EmulatedModule>(backplane.device(slot));
  if (!module) {
    throw RefusedError("slot " + std::to_string(slot) + " holds no emulated module");
  }
  return std::make_unique<ModuleTarget>(std::move(module));
}

// ---- Player ------------------------------------------------------------------

Player::Player(const Record &record, const PlayOptions &options, Target &target)
    : record_(record), options_(options), target_(target) {
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(options.speed >= kMinSpeed && options.speed <= kMaxSpeed)) {
    throw ReplayError("the speed must be from 0.001 to 1000");
  }
  if (record.times_ns.empty()) throw ReplayError("the record has no row");
  // With a single row length_ would be 0, and advance() divides by it in a loop.
  if (options.loop && record.times_ns.size() < 2) {
    throw ReplayError("a loop needs a record of two rows or more");
  }
  times_.reserve(record.times_ns.size());
  // The speed is applied here, once: at speed 2 a row at 1000000 ns plays at 500000 ns.
  for (const std::int64_t t : record.times_ns) times_.push_back(play_time(t));
  // Rows closer than a nanosecond at this speed keep their order.
  for (std::size_t i = 1; i < times_.size(); ++i)
    times_[i] = std::max(times_[i], times_[i - 1] + 1);
  length_ = times_.back();
  for (const LatchEvent &event : record.events) {
    // The clamp keeps each event within the play, so none is still to come when the last row is
    // reached.
    event_times_.push_back(std::clamp<std::int64_t>(play_time(event.time_ns), 0, length_));
  }
  for (int ch = 0; ch < emu::kChannelCount; ++ch) {
    const auto at = static_cast<std::size_t>(ch);
    if (!record.played[at]) continue;
    const auto &p = record.positions[at];
    auto &v = speeds_[at];
    v.assign(p.size(), 0);
    for (std::size_t i = 0; i + 1 < p.size(); ++i) {
      // Counts per second as played: 500 counts in 1 ms give 500000. times_ rises by at least 1
      // from row to row, so the divisor is never 0. The last row keeps speed 0, having no row
      // after it.
      const long double cps = static_cast<long double>(p[i + 1] - p[i]) * kNanosPerSecond /
                              static_cast<long double>(times_[i + 1] - times_[i]);
      const long double limit = emu::SimulatedEncoder::kMaxSpeed;
      v[i] = static_cast<std::int64_t>(std::llround(std::clamp(cps, -limit, limit)));
    }
  }
}

std::int64_t Player::play_time(std::int64_t record_ns) const {
  return static_cast<std::int64_t>(
      std::llround(static_cast<long double>(record_ns) / static_cast<long double>(options_.speed)));
}

// Describes the motion from a row onwards. at_ns is the row's planned time and not the time of the
// call, so a late wake-up does not shift the motion, and since each row states an absolute
// position, rounding errors of the speeds do not add up. Every cycle starts from the same base_,
// so a loop goes back to the first position.
emu::Steering Player::course(std::size_t row, std::uint64_t cycle) const {
  emu::Steering s;
  s.at_ns = start_ + static_cast<std::int64_t>(cycle) * length_ + times_[row];
  for (int ch = 0; ch < emu::kChannelCount; ++ch) {
    const auto at = static_cast<std::size_t>(ch);
    if (!record_.played[at]) continue;
    auto &c = s.channels[at];
    c.kind = emu::Steering::Kind::Follow;
    c.position = base_[at] + record_.positions[at][row];
    c.speed = speeds_[at][row];
  }
  return s;
}

// Stops the played channels with their index marks moved out of reach, so that marks do not latch
// by themselves during the play, and fixes its origin: start_ in time and base_ in counts.
void Player::begin() {
  emu::Steering hold;
  hold.at_ns = target_.now_ns();
  for (int ch = 0; ch < emu::kChannelCount; ++ch) {
    if (!record_.played[static_cast<std::size_t>(ch)]) continue;
    auto &c = hold.channels[static_cast<std::size_t>(ch)];
    c.kind = emu::Steering::Kind::Stop;
    c.shift = kHeldShift;
    c.counts_per_revolution = kHeldRevolution;
  }
  // The revolutions to give back: as they were before the hold.
  emu::Steering look;
  look.at_ns = hold.at_ns;
  // Sent for the state it returns. It must come before the hold, which replaces the counts per
  // revolution that finish() has to restore.
  const auto before = target_.steer(look);
  const auto held = target_.steer(hold);
  start_ = hold.at_ns;
  for (std::size_t at = 0; at < base_.size(); ++at) {
    revolution_[at] = before[at].counts_per_revolution;
    // Taken from the answer to the hold and not from the earlier look, so positions are counted
    // from the state the hold left.
    base_[at] = held[at].encoder_position;
  }
  begun_ = true;
}

// Brings the target up to the present and returns when to call again, or nullopt once the play has
// ended. What to do follows from the clock, so calls may come early or late. Due latches go out
// first, then the course of the current row; cycle_ and next_event_ point at the next latch,
// applied_ at the course last steered.
std::optional<std::int64_t> Player::advance() {
  if (!begun_) begin();
  if (ended_) return std::nullopt;
  const std::int64_t now = target_.now_ns();
  const std::int64_t elapsed = std::max<std::int64_t>(0, now - start_);
  // The cycle and the row whose course holds now.
  std::uint64_t cycle = 0;
  std::int64_t within = elapsed;
  if (options_.loop) {
    cycle = static_cast<std::uint64_t>(elapsed / length_);
    within = elapsed % length_;
  }
  // Only a play without loop rests on the last row. In a loop `within` stays below length_, so the
  // last interval leads straight to row 0 of the next cycle.
  const bool at_end = !options_.loop && elapsed >= length_;
  // The last row not later than `within`. times_[0] is 0 and `within` is not negative, so the
  // subtraction cannot go below 0. With times 0, 100 and 250, a `within` of 120 gives row 1.
  const std::size_t row =
      at_end ? times_.size() - 1
             : static_cast<std::size_t>(std::upper_bound(times_.begin(), times_.end(), within) -
                                        times_.begin()) -
                   1;
  // The latches passed since the last call, each at its count; a cycle
  // wholly missed is not made up.
  if (cycle > cycle_ + 1) {
    // Going from cycle 3 to 7, the rest of 3 and all of 4 to 6 are dropped: the cursor is put at
    // the end of 6 and moves on to 7 below. When only one cycle has turned, the old cycle's
    // remaining latches still fire first.
    cycle_ = cycle - 1;
    next_event_ = event_times_.size();
  }
  bool fired = false;
  for (;;) {
    if (next_event_ == event_times_.size()) {
      if (cycle_ >= cycle) break;
      ++cycle_;
      next_event_ = 0;
      continue;
    }
    const std::int64_t due =
        start_ + static_cast<std::int64_t>(cycle_) * length_ + event_times_[next_event_];
    if (due > now) break;
    const LatchEvent &event = record_.events[next_event_];
    const std::int64_t in_cycle = event_times_[next_event_];
    const std::size_t event_row = std::min<std::size_t>(
        static_cast<std::size_t>(std::upper_bound(times_.begin(), times_.end(), in_cycle) -
                                 times_.begin()) -
            1,
        times_.size() - 1);
    // After a late call the latch may belong to an earlier row than the current one, so it is sent
    // with the course of its own row and cycle.
    emu::Steering s = course(event_row, cycle_);
    for (std::size_t at = 0; at < s.channels.size(); ++at) {
      if (!event.at[at] || !record_.played[at]) continue;
      s.channels[at].latch_at = base_[at] + event.position[at];
      if (event.trigger) {
        s.trigger_at[at] = true;
      } else {
        s.channels[at].fire_index = true;
      }
    }
    s.fire_trigger = event.trigger;
    target_.steer(s);
    ++fired_;
    fired = true;
    ++next_event_;
  }
  cycle_ = std::max(cycle_, cycle);
  // Repeated calls within a row steer nothing. After a latch the course is sent again, since the
  // latch may have left an earlier row's course in force.
  if (fired || !applied_ || *applied_ != std::make_pair(cycle, row)) {
    emu::Steering s = course(row, cycle);
    if (at_end) {
      for (auto &c : s.channels) c.speed = 0;
    }
    target_.steer(s);
    applied_ = std::make_pair(cycle, row);
  }
  if (at_end) {
    ended_ = true;
    return std::nullopt;
  }
  // The next row's start, or the next latch if it comes first.
  const std::int64_t cycle_start = start_ + static_cast<std::int64_t>(cycle) * length_;
  std::int64_t next =
      row + 1 < times_.size() ? cycle_start + times_[row + 1] : cycle_start + length_;
  // Once this cycle's latches are used up, only the row time counts. In a loop the last row's time
  // is also the start of the next cycle, whose latches are then picked up.
  if (next_event_ < event_times_.size()) {
    next = std::min(
        next, start_ + static_cast<std::int64_t>(cycle_) * length_ + event_times_[next_event_]);
  }
  return next;
}

// Undoes begin(): the opposite shift and the saved counts per revolution bring the index marks
// back, and the played channels are left stopped. Without a begin(), or on a second call, it does
// nothing.
void Player::finish() {
  if (!begun_) return;
  emu::Steering release;
  release.at_ns = target_.now_ns();
  for (std::size_t at = 0; at < release.channels.size(); ++at) {
    if (!record_.played[at]) continue;
    auto &c = release.channels[at];
    c.kind = emu::Steering::Kind::Stop;
    c.shift = -kHeldShift;
    c.counts_per_revolution = revolution_[at];
  }
  target_.steer(release);
  begun_ = false;
  ended_ = true;
}

PlayResult play(Backplane &backplane, int slot, const Record &record, const PlayOptions &options,
                const std::atomic<bool> &stop) {
  // The slot and the options are checked here and in the Player constructor, before begin() steers
  // anything, so a refusal leaves the channels as they were. The target is declared first because
  // the player refers to it.
  const std::unique_ptr<Target> target = slot_target(backplane, slot);
  Player player(record, options, *target);
  PlayResult result;
  player.begin();
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) {
      result.stopped = true;
      break;
    }
    const std::optional<std::int64_t> next = player.advance();
    if (!next) break;
    // *next is a time of the target's clock but is slept on as CLOCK_MONOTONIC, so the two must
    // share an origin. The cap lets a stop be seen within about 50 ms even when the next row is
    // far off.
    const std::int64_t wake = std::min(*next, monotonic_ns() + kPollNs);
    const timespec until{static_cast<time_t>(wake / kNanosPerSecond),
                         static_cast<long>(wake % kNanosPerSecond)};
    // A time already past returns at once and a signal may end the sleep early; either way the
    // next advance() works from the clock again.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
  }
  // Reached at the end of the record and after a stop alike, so the hold is released in both
  // cases.
  player.finish();
  result.cycles = player.cycles_begun();
  result.latches = player.latches_fired();
  return result;
}

}  // namespace zuksdk::replay
