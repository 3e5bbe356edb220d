// Profile texts that the one reader of outside JSON refuses, with the line
// every program gives for them: quillon-cli apply and Quillon's Load
// configuration after the file name, the agent's apply with "profile."
// before it (the profile sits inside the command).
#pragma once

#include <string>
#include <vector>

namespace quillon::test {

struct BadProfileText {
  std::string name;
  std::string text;
  std::string path;     // the JSON path of the fault in the profile
  std::string message;  // the whole line
  bool fits_a_command;  // within an agent's default command limits
};

inline std::vector<BadProfileText> bad_profile_texts() {
  return {
      {"duplicate_key_at_the_top", R"({"version":1,"generation":"Marden","version":1})", "version",
       R"(version: the key "version" appears twice; give each key once)", true},
      {"duplicate_key_in_a_channel", R"({"version":1,"channels":[{},{"mode":1,"mode":2}]})",
       "channels[1].mode", R"(channels[1].mode: the key "mode" appears twice; give each key once)",
       true},
      {"number_above_a_double", R"({"version":1,"channels":[{"preset":1e400}]})",
       "channels[0].preset",
       "channels[0].preset: the number 1e400 is outside the range of a double", true},
      {"number_below_a_double", R"({"channels":[{},{},{"preset":-1e400}]})", "channels[2].preset",
       "channels[2].preset: the number -1e400 is outside the range of a double", true},
      {"nested_100000_deep",
       R"({"channels":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "channels[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]",
       "channels[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]: nested more than 16 levels deep "
       "(arrays and objects), the most that is read",
       false},
  };
}

}  // namespace quillon::test
