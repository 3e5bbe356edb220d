#include "zuksdk/emu/emulated_module.hpp"

#include <stdexcept>

namespace zuksdk::emu {

namespace {
// The registers both generations share.
constexpr std::uint8_t kModuleId = 0;
constexpr std::uint8_t kModuleIdValue = 0x32;
constexpr std::uint8_t kCounterFirst = 1;  // ch*5+1 control, ch*5+2..5 count
constexpr std::uint8_t kCounterLast = 15;
constexpr std::uint8_t kGeneration = 45;

bool in_counter_block(std::uint8_t offset) {
  return offset >= kCounterFirst && offset <= kCounterLast;
}
}  // namespace

EmulatedModule::EmulatedModule(std::shared_ptr<Clock> clock, std::uint8_t generation,
                               std::uint8_t firmware)
    : clock_(clock ? std::move(clock) : SteadyClock::shared()),
      generation_(generation),
      firmware_(firmware),
      synced_to_(clock_->now()) {
  for (auto &ch : channels_) ch.encoder = SimulatedEncoder(synced_to_);
  reset_channels();
}

EmulatedModule::~EmulatedModule() = default;

// ---- Bus side ----

std::uint8_t EmulatedModule::read(std::uint8_t offset) {
  std::lock_guard lock(mutex_);
  sync(clock_->now());
  if (offset == kModuleId) return kModuleIdValue;
  if (offset == kGeneration) return generation_;
  if (in_counter_block(offset)) {
    const int ch = (offset - kCounterFirst) / 5;
    const int field = (offset - kCounterFirst) % 5;
    return field == 0 ? control_byte(ch) : latched_count_byte(ch, field - 1);
  }
  return read_register(offset);
}

void EmulatedModule::write(std::uint8_t offset, std::uint8_t value) {
  std::lock_guard lock(mutex_);
  sync(clock_->now());
  if (offset == kModuleId || offset == kGeneration) return;  // read only
  if (in_counter_block(offset)) {
    const int ch = (offset - kCounterFirst) / 5;
    const int field = (offset - kCounterFirst) % 5;
    if (field == 0) {
      write_control_byte(ch, value);
    } else if (field == 1 && value == 0) {
      latch_count(ch);
    }
    return;
  }
  write_register(offset, value);
}

// ---- Bringing the state up to the clock ----

void EmulatedModule::sync(Nanoseconds now) {
  if (now <= synced_to_) return;  // no time passed (or a manual clock was set back)
  on_time_passed(synced_to_, now);
  for (int ch = 0; ch < kChannelCount; ++ch) move_channel(ch, channel(ch).encoder.position_at(now));
  synced_to_ = now;
}

void EmulatedModule::move_channel(int ch, std::int64_t to) {
  Channel &c = channel(ch);
  const std::int64_t from = c.seen_position;
  if (to == from) return;
  if (const auto mark = c.encoder.last_index_mark(from, to)) {
    on_index(ch, c.count + count_delta(c.mode, c.inversion, from, *mark));
  }
  const std::int64_t before = c.count;
  c.count += count_delta(c.mode, c.inversion, from, to);
  c.seen_position = to;
  if (c.count != before) on_counted(ch, before, c.count);
}

std::int64_t EmulatedModule::count_at(int ch, Nanoseconds t) const {
  const Channel &c = channels_[static_cast<std::size_t>(ch)];
  return c.count + count_delta(c.mode, c.inversion, c.seen_position, c.encoder.position_at(t));
}

std::int64_t EmulatedModule::count_delta(int mode, int inversion, std::int64_t from,
                                         std::int64_t to) {
  // The position as the channel's decoder sees it: inverting A maps the phase
  // q to 1 - q, inverting B to 3 - q, inverting both to q + 2 (mod 4). This
  // holds for the unwrapped position too, so the whole move is one linear map.
  const bool invert_a = (inversion & 1) != 0;
  const bool invert_b = (inversion & 2) != 0;
  const std::int64_t sign = invert_a != invert_b ? -1 : 1;
  const std::int64_t shift = invert_a ? (invert_b ? 2 : 1) : (invert_b ? 3 : 0);
  const std::int64_t e_from = sign * from + shift;
  const std::int64_t e_to = sign * to + shift;
  // Edges crossed going up: A rises entering phase 1 (e = 1 mod 4) and falls
  // entering phase 3 (e = 3 mod 4). f(e) counts such edges at or below e.
  const auto rising_a = [](std::int64_t e) { return floor_div(e + 3, 4); };
  const auto any_a = [](std::int64_t e) { return floor_div(e + 1, 2); };
  switch (mode & 3) {
    case 0:
      return e_to - e_from;
    case 1:
      return rising_a(e_to) - rising_a(e_from);
    case 2:
      return any_a(e_to) - any_a(e_from);
    default:
      // Pulse counting: going down, A rises on leaving phase 3 for phase 2,
      // i.e. at each e = 3 mod 4 crossed downwards.
      if (e_to >= e_from) return rising_a(e_to) - rising_a(e_from);
      return floor_div(e_from + 1, 4) - floor_div(e_to + 1, 4);
  }
}

SimulatedEncoder::Lines EmulatedModule::seen_lines(int ch) const {
  const Channel &c = channels_[static_cast<std::size_t>(ch)];
  const SimulatedEncoder::Lines raw = c.encoder.lines_at(c.seen_position);
  return {raw.a != ((c.inversion & 1) != 0), raw.b != ((c.inversion & 2) != 0),
          raw.z != ((c.inversion & 4) != 0)};
}

void EmulatedModule::on_counted(int, std::int64_t, std::int64_t) {}
void EmulatedModule::on_time_passed(Nanoseconds, Nanoseconds) {}

void EmulatedModule::reset_channels() {
  for (auto &c : channels_) {
    c.count = 0;
    c.mode = 0;
    c.inversion = 0;
    c.latched = 0;
  }
}

// ---- Test-side control ----

void EmulatedModule::check_channel(int ch) {
  if (ch < 0 || ch >= kChannelCount) throw std::out_of_range("channel must be 0, 1 or 2");
}

std::unique_lock<std::mutex> EmulatedModule::lock_synced() {
  std::unique_lock lock(mutex_);
  sync(clock_->now());
  return lock;
}

void EmulatedModule::set_speed(int ch, std::int64_t counts_per_second) {
  check_channel(ch);
  auto lock = lock_synced();
  channel(ch).encoder.set_speed(synced_to_, counts_per_second);
}

void EmulatedModule::set_position(int ch, std::int64_t position) {
  check_channel(ch);
  auto lock = lock_synced();
  channel(ch).encoder.set_position(synced_to_, position);
  channel(ch).seen_position = position;
}

void EmulatedModule::turn_by(int ch, std::int64_t counts) {
  check_channel(ch);
  auto lock = lock_synced();
  const std::int64_t to = channel(ch).seen_position + counts;
  move_channel(ch, to);
  channel(ch).encoder.set_position(synced_to_, to);
}

void EmulatedModule::set_counts_per_revolution(int ch, std::int64_t counts) {
  check_channel(ch);
  auto lock = lock_synced();
  channel(ch).encoder.set_counts_per_revolution(counts);
}

void EmulatedModule::fire_index_pulse(int ch) {
  check_channel(ch);
  auto lock = lock_synced();
  on_index(ch, channel(ch).count);
}

void EmulatedModule::advance_clock(Nanoseconds by) {
  auto *manual = dynamic_cast<ManualClock *>(clock_.get());
  if (manual == nullptr) throw std::logic_error("the module does not run on a manual clock");
  manual->advance(by);
}

void EmulatedModule::power_up_reset() {
  auto lock = lock_synced();
  reset_channels();
  reset_registers();
}

ChannelState EmulatedModule::channel_state(int ch) {
  check_channel(ch);
  auto lock = lock_synced();
  const Channel &c = channel(ch);
  const SimulatedEncoder::Lines lines = seen_lines(ch);
  return {c.seen_position,
          c.encoder.speed(),
          c.encoder.counts_per_revolution(),
          static_cast<std::int32_t>(static_cast<std::uint32_t>(c.count)),
          c.mode,
          c.inversion,
          lines.a,
          lines.b,
          lines.z};
}

}  // namespace zuksdk::emu
