/*
 * Feeds one byte string to the project's JSON reader under two sets of limits and hands each
 * broken expectation to a failure callback. A pass either ends at a refusal, where the wording is
 * checked, or goes on: the document is compared with a second parser's, turned into a profile, and
 * the profile is sent through text and back.
 */
#include "harness/json_input_checks.hpp"

#include <exception>
#include <string_view>

#include "quillon/json_input.hpp"
#include "quillon/profile.hpp"

namespace fuzzing {

namespace {

void check_with(std::string_view text, const quillon::JsonLimits &limits,
                const JsonInputFailure &failure) {
  const quillon::JsonInput input = quillon::read_json_input(text, limits, "the profile");
  if (!input) {
    const quillon::JsonError &error = *input.error;
    if (error.message.empty() || error.message.find('\n') != std::string::npos) {
      failure("a refusal that is not one line: \"" + error.message + "\"");
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // path "a.b" needs a message that begins "a.b: ".
    if (!error.path.empty() && error.message.rfind(error.path + ": ", 0) != 0) {
      failure("a refusal that does not start with its path " + error.path + ": " + error.message);
    }
    return;
  }
  // With exceptions off, text this parser rejects gives a discarded value instead of a throw, so
  // the disagreement is reported as such and not as "thrown".
  const nlohmann::json reference = nlohmann::json::parse(text, nullptr, false);
  if (reference.is_discarded() || reference != input.document) {
    failure("a document read that nlohmann's parser does not read the same");
  }
  const quillon::Checked<quillon::Profile> profile = quillon::profile_from_json(input.document);
  if (!profile) {
    if (profile.error().empty() || profile.error().find('\n') != std::string::npos) {
      failure("a profile refusal that is not one line: \"" + profile.error() + "\"");
    }
    return;
  }
  const quillon::Checked<quillon::Profile> again =
      quillon::parse_profile(quillon::to_text(*profile));
  if (!again || *again != *profile) failure("a profile that does not read back the same");
}

}  // namespace

void RunJsonInput(const std::uint8_t *data, std::size_t size, const JsonInputFailure &failure) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  try {
    check_with(text, quillon::kProfileLimits, failure);
    check_with(text, quillon::JsonLimits{256, 3}, failure);
  } catch (const std::exception &error) {
    failure(std::string("thrown: ") + error.what());
  }
}

}  // namespace fuzzing
