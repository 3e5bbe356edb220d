// The conventions the command-line tools share (quillon-cli, quillon-sim,
// quillon-agent), over CLI11:
//   - every option is kept as text until it is checked, so that a bad value
//     gets the tool's own message; integers and on/off values are read by
//     the one parser of quillon/integer_text.hpp;
//   - a flag given alone is on, left out off, and takes an on/off word:
//     --enable=false is off. An empty value (--enable=) is refused, and so
//     is an off word after a flag whose name says off (--disable=false,
//     --no-json=0: give --enable, --json); with an on word such a flag is
//     the same as alone. In a config file (quillon-agent's) a flag's key
//     takes an on/off word;
//   - a bad argument is one line on stderr ("<tool>: error: ..."), exit
//     code 2, and nothing is sent; CLI11's own messages are rewritten into
//     that form;
//   - --help on the tool and each command, with a footer of notes and
//     examples; --version with the program's and the library's versions;
//   - with --format json, an error is one JSON object on stderr:
//     {"error":"<the line>","exit_code":N};
//   - one JSON schema for what a slot holds.
#pragma once

#include <CLI/CLI.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/integer_text.hpp"

namespace quillon::command_line {

inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;  // refused, failed, or the module went away
inline constexpr int kExitUsage = 2;    // a bad argument; nothing was sent

// A bad argument: the line after "<tool>: error: ". Thrown by the checks
// below.
struct UsageError {
  std::string message;
};

// How a number typed on a command line is read: an optional minus sign and
// decimal digits, nothing else (no plus sign, no blanks); 0x-hex where a
// tool allows it.
IntegerRules option_rules(bool hexadecimal = false);

// An option that takes one value, kept as text until it is checked.
struct TextOption {
  std::string text;
  CLI::Option *option = nullptr;
  bool given() const { return option != nullptr && option->count() > 0; }
};

// A flag: given alone it means on; --flag=WORD or a config file's key
// takes an on/off word. Program::parse refuses an empty word, and an off
// word after a flag whose name says off.
struct FlagOption {
  std::string text;
  CLI::Option *option = nullptr;
  std::string name;
  bool given() const { return option != nullptr && option->count() > 0; }
  // The flag's value (false when not given); UsageError for a word that is
  // not on or off.
  bool value() const;
};

TextOption &add_text(CLI::App &command, TextOption &holder, const std::string &name,
                     const std::string &type, const std::string &help);
FlagOption &add_flag(CLI::App &command, FlagOption &holder, const std::string &name,
                     const std::string &help);

// "NAME must be an integer from 0 to 7, not "8"".
long long integer(const std::string &text, std::string_view name, long long min, long long max,
                  bool hexadecimal = false);
// "NAME is required: an integer from 0 to 7" when not given.
long long required_integer(const TextOption &holder, std::string_view name, long long min,
                           long long max, bool hexadecimal = false);
std::optional<long long> optional_integer(const TextOption &holder, std::string_view name,
                                          long long min, long long max, bool hexadecimal = false);
// true/false, 1/0, on/off (any letter case): "NAME must be on or off (true, false, 1, 0, on,
// off), not "maybe"".
bool on_off(const std::string &text, std::string_view name);
// One of the words, compared without letter case; the canonical word.
std::string one_of(const std::string &text, std::string_view name,
                   const std::vector<std::string> &words);

// A paragraph wrapped at the width.
std::string wrap(const std::string &text, std::size_t width = 78);

// What was typed, for a message that quotes it: every control byte as an
// escape (\n, \r, \t, \x1b, ...), so that the message stays one line and
// drives no terminal.
std::string without_controls(const std::string &text);
// The text under a command's options: a note (wrapped), then examples, one
// a line.
void footer(CLI::App &command, const std::string &note, const std::vector<std::string> &examples);

// A tool's command line: the CLI11 application, its commands, and parse().
class Program {
 public:
  Program(std::string name, const std::string &description);

  CLI::App &app() { return app_; }
  const std::string &name() const { return name_; }
  // Adds a command.
  CLI::App &command(const std::string &name, const std::string &help);
  // What an option takes, for the message about an option given without a
  // value: "--slot needs a value: an integer from 0 to 7".
  void describe(const std::string &option, const std::string &allowed);

  // A value an option completes to in bash, with what it means (may be
  // empty): "0" "quadrature". Shown with their meanings while more than one
  // fits what is typed.
  struct Choice {
    std::string value;
    std::string meaning;
  };
  // The values of an option (its long name) in one command, or in every
  // command when command is empty. Every tool has --slot and --slots (0 to
  // 7), --channel and --channels (0 to 2), --format (table, csv, json) and
  // --generation (Marden, Vorell) to begin with; an option whose value's
  // name ends in FILE completes file names.
  void values(const std::string &option, std::vector<Choice> choices,
              const std::string &command = {});
  // The manual page's ENVIRONMENT section: every tool has QUILLON_BACKPLANE;
  // a tool adds the other variables it reads.
  void environment(const std::string &variable, const std::string &text);
  // The manual page's EXIT STATUS section, one entry per code. A tool that
  // gives none gets the three every tool shares (0, 1, 2).
  void exit_status(int code, const std::string &text);

  struct Parsed {
    // Generated: the manual page or the bash completion script, asked for
    // with the hidden option --generate man|bash-completion (the build makes
    // the installed ones so).
    enum class Kind { Command, Help, Version, Generated } kind = Kind::Command;
    std::string help;             // for Help and Generated
    CLI::App *command = nullptr;  // for Command
  };
  // Parses the words (without the program name). Throws UsageError for an
  // unknown command, a missing command, a flag given an empty value, a
  // word that is not on or off, or an off word after a flag whose name says
  // off ("--disable=false: a double negative; give --enable instead"), and
  // CLI11's complaints (rewritten).
  Parsed parse(const std::vector<std::string> &args);

  // "quillon-cli read --help" or "quillon-cli --help" for the last parse.
  std::string see_help() const;

  // The manual page (roff, section 1) and the bash completion script, made
  // from the commands, options and footers.
  std::string manual() const;
  std::string completion() const;

 private:
  std::string rewrite(const CLI::ParseError &error) const;
  std::string completion_of(const CLI::App &command, const std::string &indent) const;

  std::string name_;
  CLI::App app_;
  std::vector<std::string> commands_;
  std::map<std::string, std::string, std::less<>> allowed_;
  // "command --option" or " --option" (every command) to its values.
  std::map<std::string, std::vector<Choice>, std::less<>> choices_;
  std::vector<std::pair<std::string, std::string>> environment_;
  std::map<int, std::string> exit_statuses_;
  bool version_ = false;
  std::string generate_;
  CLI::Option *generate_option_ = nullptr;
};

// True when the words ask for --format json or -f json (errors are written as
// JSON).
bool json_requested(const std::vector<std::string> &args);
// Writes an error: "<tool>: error: <message>" whatever the exit code, so
// that a script can tell a failure from a note by its first words, or the
// JSON object when json is true.
void write_error(std::ostream &err, std::string_view tool, const std::string &message,
                 int exit_code, bool json);

// The project's version ("3.1.0").
const char *program_version();
// "<tool> 3.1.0\n<library> 0x3100[, <date>]\n".
std::string version_text(std::string_view tool, std::string_view library, long long version,
                         std::string_view date = {});

// What a slot holds, as every tool writes it in JSON:
//   {"slot":0,"state":"module","generation":"Marden","firmware":33}
//   {"slot":2,"state":"empty","generation":null,"firmware":null}
// state is "module" or "empty" (quillon-sim also "unplugged": a module held
// out of the slot); a tool may add keys after these four, the same for every
// slot.
struct SlotSummary {
  int slot = 0;
  std::string state = "empty";
  std::optional<std::string> generation;
  std::optional<int> firmware;
};
nlohmann::ordered_json slot_json(const SlotSummary &summary);

}  // namespace quillon::command_line
