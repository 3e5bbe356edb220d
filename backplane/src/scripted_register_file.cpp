/*
 * Keeps registers in memory and logs the accesses made to them. A read takes the next scripted
 * value for its offset if one is queued, else the stored one; a write is stored unless the
 * register is held. Both enter the trace under the one mutex, so its order is the order of access;
 * the setters leave no entry.
 */
#include "zuksdk/scripted_register_file.hpp"

namespace zuksdk {

ScriptedRegisterFile::ScriptedRegisterFile() = default;

std::uint8_t ScriptedRegisterFile::read(std::uint8_t offset) {
  std::lock_guard lock(mutex_);
  std::uint8_t value = regs_[offset];
  if (auto it = scripted_.find(offset); it != scripted_.end() && !it->second.empty()) {
    // Scripted values are not stored in regs_, so a drained queue uncovers the stored value again.
    value = it->second.front();
    it->second.pop_front();
  }
  trace_.push_back({Op::Read, offset, value, std::this_thread::get_id()});
  return value;
}

void ScriptedRegisterFile::write(std::uint8_t offset, std::uint8_t value) {
  std::lock_guard lock(mutex_);
  // A held register ignores the write, yet the trace still shows the value sent.
  if (!held_[offset]) regs_[offset] = value;
  trace_.push_back({Op::Write, offset, value, std::this_thread::get_id()});
}

void ScriptedRegisterFile::set(std::uint8_t reg, std::uint8_t value) {
  std::lock_guard lock(mutex_);
  regs_[reg] = value;
}

void ScriptedRegisterFile::set32(std::uint8_t reg, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  for (unsigned byte = 0; byte < 4; ++byte) {
    // Low byte first: 0x11223344 at 0x10 puts 0x44 there and 0x11 at 0x13; the cast wraps 256 to
    // 0.
    regs_[static_cast<std::uint8_t>(reg + byte)] = static_cast<std::uint8_t>(value >> (8 * byte));
  }
}

void ScriptedRegisterFile::hold(std::uint8_t reg, std::uint8_t value) {
  std::lock_guard lock(mutex_);
  regs_[reg] = value;
  held_[reg] = true;
}

void ScriptedRegisterFile::release(std::uint8_t reg) {
  std::lock_guard lock(mutex_);
  held_[reg] = false;
}

void ScriptedRegisterFile::script_reads(std::uint8_t reg, std::vector<std::uint8_t> values) {
  std::lock_guard lock(mutex_);
  auto &queue = scripted_[reg];
  queue.insert(queue.end(), values.begin(), values.end());
}

std::uint8_t ScriptedRegisterFile::value(std::uint8_t reg) const {
  std::lock_guard lock(mutex_);
  return regs_[reg];
}

std::vector<ScriptedRegisterFile::Access> ScriptedRegisterFile::trace() const {
  std::lock_guard lock(mutex_);
  return trace_;
}

void ScriptedRegisterFile::clear_trace() {
  std::lock_guard lock(mutex_);
  trace_.clear();
}

}  // namespace zuksdk
