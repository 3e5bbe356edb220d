// The command-line tools' shared conventions: option values through the one
// parser, CLI11's complaints as the tools' one line, JSON limits, errors as
// JSON, versions and the slot schema.
#include "quillon/command_line.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace cl = quillon::command_line;

// One row for the integer parser: the text, the range with both ends allowed (7 passes for 0 to 7,
// 8 does not), and whether 0x-hex is accepted beside decimal.
struct IntegerCase {
  const char *text;
  long long min;
  long long max;
  bool hexadecimal;
  std::optional<long long> value;  // empty: refused
};

// Value-parameterised fixture: the rows come from the Texts suite below, and each one runs as its
// own test.
class OptionInteger : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(OptionInteger, IsReadByTheOptionRules) {
  const IntegerCase &c = GetParam();
  if (c.value) {
    // An accepted text must give the exact number, so "0x1F" with hex allowed has to read as 1*16
    // + 15 = 31.
    EXPECT_EQ(cl::integer(c.text, "--n", c.min, c.max, c.hexadecimal), *c.value);
    return;
  }
  // A refusal is caught by hand because its message is compared too. ADD_FAILURE records the
  // failure without throwing, so it cannot end up in the handler.
  try {
    cl::integer(c.text, "--n", c.min, c.max, c.hexadecimal);
    ADD_FAILURE() << "accepted \"" << c.text << "\"";
  } catch (const cl::UsageError &error) {
    // The range wording comes from the library's own integer_range_text, so this pins the sentence
    // around it and not how a range is written. The hex hint may appear only where hex is
    // accepted.
    EXPECT_EQ(error.message, "--n must be " + quillon::integer_range_text(c.min, c.max) +
                                 (c.hexadecimal ? " (decimal or 0x-hex)" : "") + ", not \"" +
                                 c.text + "\"");
  }
}

// The same "0x1F" appears twice to show that the hexadecimal switch alone decides. Both long hex
// numbers end in 1 after a run of zeros: a parser that dropped the high digits would return 1,
// which lies inside 0 to 255, and so would accept them.
INSTANTIATE_TEST_SUITE_P(
    Texts, OptionInteger,
    ::testing::Values(
        IntegerCase{"7", 0, 7, false, 7}, IntegerCase{"-3", -5, 5, false, -3},
        IntegerCase{"8", 0, 7, false, std::nullopt},
        // No plus sign, no blanks, no empty text on a command line.
        IntegerCase{"+1", 0, 7, false, std::nullopt}, IntegerCase{" 1", 0, 7, false, std::nullopt},
        IntegerCase{"1 ", 0, 7, false, std::nullopt}, IntegerCase{"", 0, 7, false, std::nullopt},
        IntegerCase{"0x1F", 0, 255, false, std::nullopt}, IntegerCase{"0x1F", 0, 255, true, 31},
        IntegerCase{"0X0a", 0, 255, true, 10}, IntegerCase{"0x", 0, 255, true, std::nullopt},
        IntegerCase{"99999999999999999999999", 0, 7, false, std::nullopt},
        // A long hexadecimal number must not wrap round into the range.
        IntegerCase{"0x80000000000000001", 0, 255, true, std::nullopt},
        IntegerCase{"0x100000000000000000000000000000001", 0, 255, true, std::nullopt}));

TEST(OnOff, TakesTheSameWordsEverywhere) {
  // Mixed spellings such as "TRUE" and "On" show that letter case does not matter.
  for (const char *on : {"1", "true", "on", "TRUE", "On", "yes"})
    EXPECT_TRUE(cl::on_off(on, "--x"));
  for (const char *off : {"0", "false", "off", "False", "OFF", "no"}) {
    EXPECT_FALSE(cl::on_off(off, "--x"));
  }
  try {
    // Only 0 and 1 count among numbers: "2" is refused and not taken as on for being nonzero. The
    // message names the option that was passed in, so one function serves every flag.
    cl::on_off("2", "--enable");
    ADD_FAILURE();
  } catch (const cl::UsageError &error) {
    EXPECT_EQ(error.message, "--enable must be on or off (true, false, 1, 0, on, off), not \"2\"");
  }
}

TEST(OneOf, IgnoresLetterCaseAndGivesTheCanonicalWord) {
  // The result is the spelling from the list, not the one typed, so callers can compare it with
  // the canonical word directly.
  EXPECT_EQ(cl::one_of("vorell", "--generation", {"Marden", "Vorell"}), "Vorell");
  EXPECT_EQ(cl::one_of("MARDEN", "--generation", {"Marden", "Vorell"}), "Marden");
  try {
    cl::one_of("xml", "--format", {"table", "csv", "json"});
    ADD_FAILURE();
  } catch (const cl::UsageError &error) {
    // The choices are listed in the order given, and the refused text is quoted as typed.
    EXPECT_EQ(error.message, "--format must be one of table, csv, json, not \"xml\"");
  }
}

// A tool with two commands, as quillon-cli and quillon-sim declare theirs;
// the other command has flags whose names say off: --disable beside its own
// --enable (as quillon-cli's trigger), --no-json as CLI11's negation of
// --json (as quillon-agent's), and a --no-cache without a --cache.
struct Tool {
  // The options below are bound to this object's own members, and parsing writes into them. A
  // copied Tool would still have options that write into the first one, so each test builds its
  // own in place.
  cl::Program program{"tool", "A tool."};
  cl::TextOption slot;
  cl::FlagOption force;
  cl::FlagOption enable;
  cl::FlagOption disable;
  cl::FlagOption no_cache;
  // A plain string bound straight through CLI11 and not a FlagOption: it receives the flag's text,
  // which flag() turns into a bool.
  std::string json;
  // Kept so that a test can check that the parsed command is this very object and not merely one
  // of the same name.
  CLI::App *show = nullptr;

  Tool() {
    show = &program.command("show", "Show a slot");
    // "N" is the placeholder for the value; it shows up again in the generated manual page as
    // \fIN\fR.
    cl::add_text(*show, slot, "--slot", "N", "the slot");
    cl::add_flag(*show, force, "--force", "force it");
    // The note and the example lines close this command's help, and the note also reaches the
    // manual page.
    cl::footer(*show, "A note.", {"tool show --slot 1"});
    CLI::App &other = program.command("other", "Another command");
    cl::add_flag(other, enable, "--enable", "enable it");
    cl::add_flag(other, disable, "--disable", "disable it");
    cl::add_flag(other, no_cache, "--no-cache", "no cache");
    // In CLI11's flag syntax the "!" marks the negated name, so both names share one string:
    // --json stores an on word and --no-json an off word.
    other.add_flag("--json,!--no-json", json, "JSON or not");
    // This wording completes "--slot needs a value: ..." and supplies the numbers that the
    // completion offers. It does not check the value: parsing accepts --slot -1.
    program.describe("--slot", "an integer from 0 to 7");
  }

  // The flag's value as the tool reads it.
  bool flag(const std::string &name) const {
    if (name == "--force") return force.value();
    if (name == "--enable") return enable.value();
    if (name == "--disable") return disable.value();
    if (name == "--json") return cl::on_off(json, name);
    // An unknown name throws, so a mistyped name in a table fails its test and does not pass as a
    // flag that is off.
    throw std::invalid_argument(name);
  }
};

struct ParseCase {
  std::vector<std::string> args;
  std::string message;  // the UsageError's
};

// Fixture for command lines that must be refused; the rows follow in the Complaints suite.
class ProgramParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ProgramParse, RewritesEveryComplaintIntoOneLine) {
  Tool tool;
  try {
    // Only UsageError is caught here. If one of CLI11's own exceptions got through untranslated,
    // it would escape the handler and fail the test.
    tool.program.parse(GetParam().args);
    ADD_FAILURE() << "accepted";
  } catch (const cl::UsageError &error) {
    EXPECT_EQ(error.message, GetParam().message);
    // The comparison above would be satisfied by a table entry that itself had two lines; this
    // check keeps such an entry out.
    EXPECT_EQ(error.message.find('\n'), std::string::npos);
  }
}

// The advice depends on what the command declares: --disable points to --enable, --no-json to
// --json, and --no-cache, which has no opposite, is to be left out. An unknown option is named
// without its value, so --verbose=2 is reported as --verbose. When adding rows with control bytes,
// mind that a C++ \x escape swallows every hex digit after it: "\x7ftra" works because t is not
// one.
INSTANTIATE_TEST_SUITE_P(
    Complaints, ProgramParse,
    ::testing::Values(
        ParseCase{{}, "a command is required: one of show, other (see tool --help)"},
        ParseCase{{"shw"},
                  "unknown command \"shw\": the commands are show, other (see tool --help)"},
        // What was typed is quoted with its control bytes escaped: the
        // complaint stays one line that drives no terminal.
        ParseCase{{"sh\nw\x1b[2J"},
                  "unknown command \"sh\\nw\\x1b[2J\": the commands are show, "
                  "other (see tool --help)"},
        ParseCase{{"show", "--slot", "1", "ex\x7ftra\x1b"},
                  "unexpected argument \"ex\\x7ftra\\x1b\" (see tool show --help)"},
        ParseCase{{"show", "--sl\x07ot"},
                  "--sl\\x07ot is not an option of tool show (see tool show --help)"},
        ParseCase{{"show", "--slot"}, "--slot needs a value: an integer from 0 to 7"},
        ParseCase{{"show", "--slot", "1", "--slot", "2"}, "--slot may be given only once"},
        ParseCase{{"show", "--slot", "1", "extra"},
                  "unexpected argument \"extra\" (see tool show --help)"},
        ParseCase{{"show", "-s", "1"}, "-s is not an option of tool show (see tool show --help)"},
        ParseCase{{"show", "--verbose=2"},
                  "--verbose is not an option of tool show (see tool show --help)"},
        ParseCase{{"show", "--version"},
                  "--version is not an option of tool show (see tool show --help)"},
        // A flag takes an on/off word, but no empty one (CLI11 would read
        // it as on), and a flag whose name says off takes no off word
        // (CLI11 would read --disable=false as enable).
        ParseCase{{"show", "--force="},
                  "--force has an empty value, which says neither on nor off: give --force "
                  "alone, or --force=off"},
        ParseCase{{"other", "--disable="},
                  "--disable has an empty value, which says neither on nor off: give --disable "
                  "alone, or --enable"},
        ParseCase{{"other", "--no-json="},
                  "--no-json has an empty value, which says neither on nor off: give --no-json "
                  "alone, or --json"},
        ParseCase{{"other", "--no-cache="},
                  "--no-cache has an empty value, which says neither on nor off: give "
                  "--no-cache alone, or leave it out"},
        ParseCase{{"--version="},
                  "--version has an empty value, which says neither on nor off: give --version "
                  "alone, or --version=off"},
        ParseCase{{"other", "--disable=false"},
                  "--disable=false: a double negative; give --enable instead"},
        ParseCase{{"other", "--enable", "--disable=OFF"},
                  "--disable=OFF: a double negative; give --enable instead"},
        ParseCase{{"other", "--no-json=0"}, "--no-json=0: a double negative; give --json instead"},
        ParseCase{{"other", "--no-cache=no"},
                  "--no-cache=no: a double negative; leave --no-cache out instead"},
        ParseCase{{"show", "--force=maybe"},
                  "--force must be on or off (true, false, 1, 0, on, off), not \"maybe\""},
        ParseCase{{"other", "--disable=2"},
                  "--disable must be on or off (true, false, 1, 0, on, off), not \"2\""},
        ParseCase{{"other", "--no-json=enable"},
                  "--no-json must be on or off (true, false, 1, 0, on, off), not \"enable\""},
        ParseCase{{"--version=2"},
                  "--version must be on or off (true, false, 1, 0, on, off), not \"2\""}));

struct FlagCase {
  std::vector<std::string> args;
  // This may differ from the flag typed: the --no-json rows read --json, since both names write
  // the same string.
  std::string flag;  // the flag read
  bool on;
};

class FlagWord : public ::testing::TestWithParam<FlagCase> {};

// The arguments must parse without an exception; one thrown here fails the row before any value is
// compared.
TEST_P(FlagWord, IsOnAloneOrAsTheWordSays) {
  Tool tool;
  tool.program.parse(GetParam().args);
  EXPECT_EQ(tool.flag(GetParam().flag), GetParam().on);
}

// Each row goes from the typed word to the value read. For --no-json=yes, the on word confirms the
// negation, so --json reads false, just as with --no-json alone. The row with --slot -1 also shows
// that a negative number is taken as the option's value and not as another option.
INSTANTIATE_TEST_SUITE_P(
    Words, FlagWord,
    ::testing::Values(FlagCase{{"show", "--force"}, "--force", true},
                      FlagCase{{"show"}, "--force", false},
                      FlagCase{{"show", "--force=true"}, "--force", true},
                      FlagCase{{"show", "--force=ON"}, "--force", true},
                      FlagCase{{"show", "--force=1"}, "--force", true},
                      FlagCase{{"show", "--force=Yes"}, "--force", true},
                      FlagCase{{"show", "--slot", "-1", "--force=off"}, "--force", false},
                      FlagCase{{"show", "--force=FALSE"}, "--force", false},
                      FlagCase{{"show", "--force=0"}, "--force", false},
                      FlagCase{{"show", "--force=no"}, "--force", false},
                      FlagCase{{"other", "--enable=off"}, "--enable", false},
                      // An on word after a flag whose name says off is the
                      // same as the flag alone.
                      FlagCase{{"other", "--disable"}, "--disable", true},
                      FlagCase{{"other", "--disable=on"}, "--disable", true},
                      FlagCase{{"other", "--disable=TRUE"}, "--disable", true},
                      FlagCase{{"other", "--json"}, "--json", true},
                      FlagCase{{"other", "--json=off"}, "--json", false},
                      FlagCase{{"other", "--no-json"}, "--json", false},
                      FlagCase{{"other", "--no-json=yes"}, "--json", false},
                      FlagCase{{"other", "--no-json=1"}, "--json", false}));

TEST(Program, GivesTheCommandHelpAndVersion) {
  Tool parsed;
  const auto command = parsed.program.parse({"show", "--slot", "-1", "--force"});
  EXPECT_EQ(command.kind, cl::Program::Parsed::Kind::Command);
  // Pointer comparison: parse must hand back the same CLI::App that was declared, because a tool
  // picks its action by it.
  EXPECT_EQ(command.command, parsed.show);
  // The option keeps the text as typed; turning it into a number and checking the range is a
  // separate step, done by cl::integer.
  EXPECT_EQ(parsed.slot.text, "-1");
  EXPECT_TRUE(parsed.force.given());
  EXPECT_TRUE(parsed.force.value());

  Tool unforced;
  unforced.program.parse({"show", "--slot", "2"});
  // given() tells a flag that was left out from one that was typed, which value() alone cannot do,
  // as --force=off reads false too.
  EXPECT_FALSE(unforced.force.given());

  // A "--force=" after "--" is a stray argument (show takes none), not the
  // flag given an empty value.
  Tool separated;
  try {
    separated.program.parse({"show", "--", "--force="});
    ADD_FAILURE() << "accepted";
  } catch (const cl::UsageError &error) {
    // Only the absence of the empty-value complaint is checked, so the wording for a stray
    // argument can change without breaking this test.
    EXPECT_EQ(error.message.find("empty value"), std::string::npos) << error.message;
  }

  Tool help;
  // Help comes back as text in the result, so the caller decides where to print it, and asking for
  // it raises no UsageError.
  const auto shown = help.program.parse({"show", "--help"});
  EXPECT_EQ(shown.kind, cl::Program::Parsed::Kind::Help);
  EXPECT_NE(shown.help.find("Usage: tool show"), std::string::npos) << shown.help;
  EXPECT_NE(shown.help.find("A note.\n\nExample:\n  tool show --slot 1"), std::string::npos)
      << shown.help;

  Tool version;
  // No command is needed here, although an empty command line is refused for lacking one.
  EXPECT_EQ(version.program.parse({"--version"}).kind, cl::Program::Parsed::Kind::Version);
  Tool version_on;
  EXPECT_EQ(version_on.program.parse({"--version=on"}).kind, cl::Program::Parsed::Kind::Version);
}

// In a config file (quillon-agent's --config) every key has a value: a
// flag's key takes an on/off word there, as on the command line.
struct ConfigFlagCase {
  const char *line;
  std::optional<bool> value;  // empty: refused
};

// Fixture for single config lines, each parsed by a program that has one flag and no commands.
class ConfigFlag : public ::testing::TestWithParam<ConfigFlagCase> {};

TEST_P(ConfigFlag, TakesAnOnOffWord) {
  // The process id keeps test processes running at the same time from writing over each other's
  // file.
  const std::filesystem::path file = std::filesystem::path(::testing::TempDir()) /
                                     ("config-flag-" + std::to_string(::getpid()) + ".toml");
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before parse reads it.
  std::ofstream(file) << GetParam().line << "\n";
  cl::Program program("tool", "A tool without commands.");
  // The empty default means that no file is read unless --config names one, and false makes the
  // option itself optional.
  program.app().set_config("--config", "", "Options from a file", false);
  cl::FlagOption force;
  cl::add_flag(program.app(), force, "--force", "force it");
  program.parse({"--config", file.string()});
  // The option already holds its text, so the file can go before value() is called.
  std::filesystem::remove(file);
  EXPECT_TRUE(force.given());
  if (GetParam().value) {
    EXPECT_EQ(force.value(), *GetParam().value);
  } else {
    // A bad word from a file is refused later than one on the command line: parse lets "maybe"
    // through, and the error comes when the value is read. Code that uses a config file must
    // therefore expect UsageError from value() as well.
    EXPECT_THROW(static_cast<void>(force.value()), cl::UsageError);
  }
}

INSTANTIATE_TEST_SUITE_P(Words, ConfigFlag,
                         ::testing::Values(ConfigFlagCase{"force = true", true},
                                           ConfigFlagCase{"force = false", false},
                                           ConfigFlagCase{"force = off", false},
                                           ConfigFlagCase{"force = maybe", std::nullopt}));

TEST(Errors, AreOneLineOrOneJsonObject) {
  std::ostringstream text;
  // The last argument chooses between the text and JSON forms. The text form leaves out the exit
  // code, so 2 here and 1 below give lines of the same shape.
  cl::write_error(text, "tool", "--slot must be 0 or 1, not \"2\"", 2, false);
  EXPECT_EQ(text.str(), "tool: error: --slot must be 0 or 1, not \"2\"\n");
  std::ostringstream refused;
  cl::write_error(refused, "tool", "slot 3 is empty", 1, false);
  EXPECT_EQ(refused.str(), "tool: error: slot 3 is empty\n");
  std::ostringstream json;
  cl::write_error(json, "tool", "say \"no\"", 1, true);
  // The output is compared byte for byte, which fixes the key order, the escaped quotes and the
  // closing newline.
  EXPECT_EQ(json.str(), R"({"program":"tool","error":"say \"no\"","exit_code":1})"
                        "\n");
  // This works on the raw arguments without a Program, so the error format can be chosen even when
  // parsing has failed.
  EXPECT_TRUE(cl::json_requested({"read", "--format", "json"}));
  EXPECT_TRUE(cl::json_requested({"read", "--format=json"}));
  // Only the word directly after --format counts; a later "json" is just another argument.
  EXPECT_FALSE(cl::json_requested({"read", "--format", "csv", "json"}));
  EXPECT_TRUE(cl::json_requested({"read", "-f", "json"}));
  EXPECT_TRUE(cl::json_requested({"read", "-fjson"}));
  // Short options are case-sensitive: -F is not -f.
  EXPECT_FALSE(cl::json_requested({"read", "-F", "json"}));
}

TEST(Version, NamesTheProgramAndTheLibraryInHex) {
  // The program's version is taken from program_version(), so a new release does not break the
  // test. The number is printed in upper-case hex without padding, and the last part is optional:
  // without it, the comma goes too.
  EXPECT_EQ(cl::version_text("quillon-cli", "driver library", 0x3100, "Oct 15 2021"),
            std::string("quillon-cli ") + cl::program_version() +
                "\ndriver library 0x3100, Oct 15 2021\n");
  EXPECT_EQ(cl::version_text("quillon-sim", "backplane layout", 0xAB),
            std::string("quillon-sim ") + cl::program_version() + "\nbackplane layout 0xAB\n");
}

TEST(SlotJson, IsOneSchemaWithNullsForAnEmptySlot) {
  // An empty slot keeps all four keys and sets the unknown ones to null, so a reader can look them
  // up without first testing the state. Comparing the dumped text also fixes the key order.
  EXPECT_EQ(cl::slot_json({3, "empty", std::nullopt, std::nullopt}).dump(),
            R"({"slot":3,"state":"empty","generation":null,"firmware":null})");
  EXPECT_EQ(cl::slot_json({0, "module", "Marden", 33}).dump(),
            R"({"slot":0,"state":"module","generation":"Marden","firmware":33})");
}

}  // namespace

namespace {

TEST(Documents, ManualAndCompletionAreMadeFromTheOptionTable) {
  Tool manual;
  // --generate stands without a command, like --version, and the document is returned in help.
  const auto page = manual.program.parse({"--generate", "man"});
  ASSERT_EQ(page.kind, cl::Program::Parsed::Kind::Generated);
  // rfind with position 0 can match only at the very start, so this tests that the page begins
  // with its title line.
  EXPECT_EQ(page.help.rfind(".TH TOOL 1 ", 0), 0u) << page.help;
  // In roff, \- is a literal minus and \fI and \fR switch italics on and off; the C++ literal
  // doubles each backslash.
  EXPECT_NE(page.help.find(".SS show\nShow a slot\n.TP\n.B \\-\\-slot \\fIN\\fR\nthe slot\n"),
            std::string::npos)
      << page.help;
  EXPECT_NE(page.help.find("A note."), std::string::npos);
  EXPECT_EQ(page.help.find("--generate"), std::string::npos);  // hidden

  Tool completion;
  const auto script = completion.program.parse({"--generate", "bash-completion"});
  ASSERT_EQ(script.kind, cl::Program::Parsed::Kind::Generated);
  // At the top level the options come first, then the commands in the order they were declared.
  EXPECT_NE(script.help.find("compgen -W \"--help --version show other\""), std::string::npos)
      << script.help;
  // Values are passed as pairs of value and meaning. The range 0 to 7 gives numbers without
  // meanings, hence the empty second words.
  EXPECT_NE(
      script.help.find("    show)\n      case $prev in\n        --slot) _tool_values \"$cur\" "
                       "'0' '' '1' ''"),
      std::string::npos)
      << script.help;
  EXPECT_NE(script.help.find("COMPREPLY=($(compgen -W \"--help --slot --force\" -- \"$cur\"))"),
            std::string::npos)
      << script.help;
  // The shell function's name is built from the program's name.
  EXPECT_NE(script.help.find("complete -F _tool tool\n"), std::string::npos) << script.help;

  // The three exit codes every tool shares, and the backplane variable.
  EXPECT_NE(page.help.find(".SH \"EXIT STATUS\"\n.TP\n.B 0\n"), std::string::npos) << page.help;
  EXPECT_NE(page.help.find(".TP\n.B 2\nA bad argument"), std::string::npos) << page.help;
  EXPECT_NE(page.help.find(".SH ENVIRONMENT\n.TP\n.B QUILLON_BACKPLANE\n"), std::string::npos)
      << page.help;

  Tool bad;
  // An unknown document kind is a usage error like any other bad option value.
  EXPECT_THROW(bad.program.parse({"--generate", "pdf"}), cl::UsageError);
  // Help does not mention it.
  Tool help;
  EXPECT_EQ(help.program.parse({"--help"}).help.find("--generate"), std::string::npos);
}

}  // namespace

namespace {

// Values with their meanings, one command's own values, file names for a
// FILE, and a tool's own environment and exit codes.
TEST(Documents, CompletionOffersValuesAndThePageWhatTheToolAdds) {
  Tool tool;
  cl::TextOption mode;
  cl::TextOption file;
  CLI::App &set = tool.program.command("set", "Set a mode");
  cl::add_text(set, mode, "-m,--mode", "M", "the mode");
  cl::add_text(set, file, "--save", "FILE", "where to");
  // Without a command name the values apply to --mode wherever it is declared; the next call names
  // "show" and applies there only.
  tool.program.values("--mode", {{"0", "it's off"}, {"1", "on"}});
  // These values take the place of the numbers drawn from the described range: the completion
  // checked below offers 'all' and nothing else for --slot.
  tool.program.values("--slot", {{"all", "every slot"}}, "show");
  tool.program.environment("TOOL_HOME", "Where it lives.");
  tool.program.exit_status(3, "Gaps.");
  const std::string script = tool.program.parse({"--generate", "bash-completion"}).help;
  // A single quote cannot be escaped inside a single-quoted shell word, so "it's off" is written
  // as 'it'\''s off': close the quote, add an escaped one, open again. Both spellings of the
  // option share one case branch.
  EXPECT_NE(script.find("-m|--mode) _tool_values \"$cur\" '0' 'it'\\''s off' '1' 'on'; return ;;"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("--slot) _tool_values \"$cur\" 'all' 'every slot'; return ;;"),
            std::string::npos)
      << script;
  // No values were given for --save; its FILE placeholder is what makes the completion offer file
  // names.
  EXPECT_NE(script.find("--save) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;"),
            std::string::npos)
      << script;
  const std::string page = tool.program.parse({"--generate", "man"}).help;
  // A tool's own variable is added beside the shared one, whereas its exit codes take the place of
  // the shared list.
  EXPECT_NE(page.find(".B QUILLON_BACKPLANE\n"), std::string::npos) << page;
  EXPECT_NE(page.find(".TP\n.B TOOL_HOME\nWhere it lives.\n"), std::string::npos) << page;
  // Given codes replace the shared ones.
  EXPECT_NE(page.find(".SH \"EXIT STATUS\"\n.TP\n.B 3\nGaps.\n"), std::string::npos) << page;
}

// A tool without commands (quillon-agent) has its documents too.
TEST(Documents, AToolWithoutCommandsHasAPageAndACompletion) {
  cl::Program program("daemon", "Serves.");
  cl::TextOption config;
  // With no commands, options are declared on the program's own app().
  cl::add_text(program.app(), config, "--config", "FILE", "the config file");
  const auto page = program.parse({"--generate", "man"});
  ASSERT_EQ(page.kind, cl::Program::Parsed::Kind::Generated);
  EXPECT_NE(page.help.find(".SH SYNOPSIS\n.B daemon\n[\\fIOPTIONS\\fR]\n"), std::string::npos)
      << page.help;
  // The section is left out altogether and not printed empty.
  EXPECT_EQ(page.help.find(".SH COMMANDS"), std::string::npos) << page.help;
  cl::Program again("daemon", "Serves.");
  cl::add_text(again.app(), config, "--config", "FILE", "the config file");
  const std::string script = again.parse({"--generate", "bash-completion"}).help;
  // The case on the previous word stands at the outer level here, since there is no command to
  // choose by first.
  EXPECT_NE(script.find("  case $prev in\n    --config) COMPREPLY=($(compgen -f"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("complete -F _daemon daemon\n"), std::string::npos) << script;
}

}  // namespace
