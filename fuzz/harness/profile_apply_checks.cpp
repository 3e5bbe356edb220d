/*
 * Parses one text as a profile and offers it to each module of a fresh rack. For one module the
 * route is mismatch, then profile_change and check_change, then apply_change, and the first
 * refusal ends it for that module. A write counter spans the whole route, so the two checks are
 * watched for register writes as well as the apply.
 */
#include "harness/profile_apply_checks.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "harness/module_checks.hpp"
#include "quillon/profile.hpp"

namespace fuzzing {

namespace {

bool one_line(const std::string &text) {
  return !text.empty() && text.find('\n') == std::string::npos;
}

void apply_on(const EmulatedRack &rack, const quillon::SlotInfo &module,
              const quillon::Profile &profile, const FailureHandler &failure) {
  WriteCounter writes;
  const std::string name = quillon::module_text(module);
  if (const std::optional<std::string> problem = quillon::mismatch(profile, module)) {
    if (!one_line(*problem)) failure(name + ": a mismatch that is not one line: " + *problem);
    if (writes.total() != 0) failure(name + ": a mismatched profile wrote a register");
    return;
  }
  const quillon::SlotChange change = quillon::profile_change(profile);
  if (const std::optional<quillon::ChangeProblem> problem = quillon::check_change(change, module)) {
    if (!one_line(problem->message)) {
      failure(name + ": a refusal that is not one line: " + problem->message);
    }
    if (writes.total() != 0) failure(name + ": a refused profile wrote a register");
    return;
  }
  // Past check_change a refusal is itself a failure, whether it comes from the driver or from
  // apply_change. Other exceptions go up to RunProfileApply, and the remaining modules are then
  // skipped.
  try {
    quillon::apply_change(change, module);
  } catch (const quillon::Refusal &refusal) {
    failure(name +
            ": the driver refused a profile that fits the module: " + quillon::describe(refusal));
    return;
  } catch (const quillon::ChangeRefused &refused) {
    failure(name + ": apply_change refused what check_change took: " + refused.problem.message);
    return;
  }
  if (writes.outside(module.slot) != 0) failure(name + ": applying wrote to another slot");
  if (const std::string problem = accepted_problem(rack, module, change); !problem.empty()) {
    failure("after applying: " + problem);
  }
}

}  // namespace

void RunProfileApply(const std::uint8_t *data, std::size_t size, const FailureHandler &failure) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  try {
    const quillon::Checked<quillon::Profile> profile = quillon::parse_profile(text);
    if (!profile) {
      if (!one_line(profile.error())) failure("a refusal that is not one line: " + profile.error());
      return;
    }
    // One rack serves all the modules, so what slot 0 was given is still there while slot 1 is
    // tried. It is built only for text that parses as a profile.
    const EmulatedRack rack;
    for (const quillon::SlotInfo &module : rack.modules())
      apply_on(rack, module, *profile, failure);
  } catch (const std::exception &error) {
    failure(std::string("thrown: ") + error.what());
  }
}

}  // namespace fuzzing
