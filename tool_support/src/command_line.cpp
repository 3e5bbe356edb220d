/*
 * Builds a tool's command line on CLI11, from registering options to the one-line error, the
 * manual page and the bash completion script. A tool first adds its commands, options and notes to
 * a Program, then calls parse, which checks the raw words itself, hands them to CLI11 and turns
 * the outcome into a Parsed or a UsageError. Option values stay text in holders that CLI11 fills,
 * and the typed checks read them after the parse. The manual and the completion script are
 * generated from the same registered commands and options, so they follow what parse accepts.
 */
#include "quillon/command_line.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <string_view>

namespace quillon::command_line {

namespace {

std::string lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 0x7F are where char is signed.
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Quotes typed text for a message. The cut comes before the escaping, so the limit counts typed
// bytes: 64 bytes are shown whole, while 65 give the first 64 followed by three dots.
std::string shown(const std::string &text) {
  constexpr std::size_t kShownMax = 64;
  if (text.size() <= kShownMax) return "\"" + without_controls(text) + "\"";
  return "\"" + without_controls(text.substr(0, kShownMax)) + "...\"";
}

std::string join(const std::vector<std::string> &words, const std::string &separator) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) text += (i == 0 ? "" : separator) + words[i];
  return text;
}

// Splits at any run of white space, so line breaks and repeated blanks in the text disappear and
// no empty word results.
std::vector<std::string> words_of(const std::string &text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The positive form of a flag whose name says off: "--enable" for
// "--disable", "--json" for "--no-json"; empty for any other flag.
std::string positive_form(const std::string &name) {
  // The name must be longer than the prefix, so a bare "--no-" has no positive form. "--disable"
  // counts alone or before a dash: "--disable-log" gives "--enable-log", while "--disabled" gives
  // nothing.
  constexpr std::string_view kNo = "--no-";
  constexpr std::string_view kDisable = "--disable";
  if (name.size() > kNo.size() && name.starts_with(kNo)) return "--" + name.substr(kNo.size());
  if (name == kDisable || name.starts_with(std::string(kDisable) + "-")) {
    return "--enable" + name.substr(kDisable.size());
  }
  return {};
}

// Checks "--flag=VALUE" for a flag of the command it is given to (an option
// that takes no value; FlagOption's, --version, --json and --no-json alike)
// before CLI11 reads it, which would take "--enable=" as on and
// "--disable=false" or "--no-json=false" as their opposites. The value must
// be an on/off word, and an off word after a flag whose name says off is
// refused as a double negative.
void check_flag_values(const CLI::App &app, const std::vector<std::string> &commands,
                       const std::vector<std::string> &args) {
  // Options are looked up in the tool until a command's name is met, then in that command only.
  // The first command found stays the current one, as the test against the tool's own application
  // fails from then on.
  const CLI::App *command = &app;
  for (const std::string &arg : args) {
    // Words after a bare "--" are positional by convention, even if they look like flags.
    if (arg == "--") return;
    if (command == &app && std::find(commands.begin(), commands.end(), arg) != commands.end()) {
      command = app.get_subcommand(arg);
      continue;
    }
    const std::size_t equals = arg.find('=');
    if (!arg.starts_with("--") || equals == std::string::npos) continue;
    const std::string name = arg.substr(0, equals);
    const CLI::Option *option = command->get_option_no_throw(name);
    // An unknown option is left for CLI11 to report, and an option that takes a value may have any
    // text after the equals sign.
    if (option == nullptr || option->get_items_expected_max() != 0) continue;
    const std::string value = arg.substr(equals + 1);
    const std::string positive = positive_form(name);
    const bool says_off = !positive.empty();
    // How to ask for the flag's opposite: "--force=off", "--enable" for
    // "--disable"; empty for a "--no-x" without an "--x".
    std::string opposite = name + "=off";
    // The opposite is only suggested if the command has it. "--disable=false" gives
    // "--disable=false: a double negative; give --enable instead"; without an --enable the advice
    // is to leave --disable out.
    if (says_off) opposite = command->get_option_no_throw(positive) != nullptr ? positive : "";
    if (value.empty()) {
      std::string message = name;
      message += " has an empty value, which says neither on nor off: give ";
      message += name;
      message += " alone, or ";
      message += opposite.empty() ? "leave it out" : opposite;
      throw UsageError{message};
    }
    // on_off throws by itself for a word that is neither, such as "--force=maybe". It is called
    // before says_off is tested, so that every flag's word is checked, not just those of negative
    // flags.
    if (!on_off(value, name) && says_off) {
      std::string message = arg;
      message += ": a double negative; ";
      message += opposite.empty() ? "leave " + name + " out" : "give " + opposite;
      message += " instead";
      throw UsageError{message};
    }
  }
}

}  // namespace

// Bytes of 0x80 and above pass unchanged, so UTF-8 text stays readable. A backslash is not escaped
// either, which lets a text go through twice with the same result: parse does that with words
// already quoted by shown.
std::string without_controls(const std::string &text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    // As a signed char, a byte above 0x7F would be negative and would be taken for a control byte
    // in the comparison with 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\t') {
      escaped += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      // Room for a backslash, an x, two hex digits and the closing zero: the escape byte becomes
      // \x1b.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      escaped += hex;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Every field is set, so the defaults of IntegerRules do not show through; there the plus sign is
// allowed.
IntegerRules option_rules(bool hexadecimal) {
  IntegerRules rules;
  rules.plus_sign = false;
  rules.leading_blanks = false;
  rules.hexadecimal = hexadecimal;
  rules.empty_is_zero = false;
  return rules;
}

// A flag that was not given is false without a look at its text. Given alone, CLI11 stores "true"
// as the text, so both forms go through the same word check.
bool FlagOption::value() const {
  if (!given()) return false;
  return on_off(text, name);
}

// CLI11 keeps a reference to holder.text and writes to it during the parse. The holder must
// therefore stay alive at the same address until then, and its text means nothing before.
TextOption &add_text(CLI::App &command, TextOption &holder, const std::string &name,
                     const std::string &type, const std::string &help) {
  holder.option = command.add_option(name, holder.text, help)->type_name(type);
  return holder;
}

// The holder is bound by reference as in add_text. Its name is kept as well, because value() needs
// it for the message about a bad word.
FlagOption &add_flag(CLI::App &command, FlagOption &holder, const std::string &name,
                     const std::string &help) {
  holder.name = name;
  holder.option = command.add_flag(name, holder.text, help);
  return holder;
}

// A text that is no number and a number outside the range get the same message, since it already
// states what is allowed: "--slot must be an integer from 0 to 7, not "8"".
long long integer(const std::string &text, std::string_view name, long long min, long long max,
                  bool hexadecimal) {
  const IntegerText number = parse_integer(text, min, max, option_rules(hexadecimal));
  if (!number.value) {
    throw UsageError{std::string(name) + " must be " + integer_range_text(min, max) +
                     (hexadecimal ? " (decimal or 0x-hex)" : "") + ", not " + shown(text)};
  }
  return *number.value;
}

// Only a missing option counts as not given. One with an empty text goes on to integer, which
// refuses it because the option rules do not read empty as 0.
long long required_integer(const TextOption &holder, std::string_view name, long long min,
                           long long max, bool hexadecimal) {
  if (!holder.given()) {
    throw UsageError{std::string(name) + " is required: " + integer_range_text(min, max)};
  }
  return integer(holder.text, name, min, max, hexadecimal);
}

std::optional<long long> optional_integer(const TextOption &holder, std::string_view name,
                                          long long min, long long max, bool hexadecimal) {
  if (!holder.given()) return std::nullopt;
  return integer(holder.text, name, min, max, hexadecimal);
}

bool on_off(const std::string &text, std::string_view name) {
  const std::optional<bool> value = parse_on_off(text);
  if (!value) {
    throw UsageError{std::string(name) + " must be on or off (true, false, 1, 0, on, off), not " +
                     shown(text)};
  }
  return *value;
}

// Returns the spelling from the list, not the typed one: "CSV" against "csv" gives "csv". Callers
// can then compare the result exactly.
std::string one_of(const std::string &text, std::string_view name,
                   const std::vector<std::string> &words) {
  for (const std::string &word : words) {
    if (lower(word) == lower(text)) return word;
  }
  throw UsageError{std::string(name) + " must be one of " + join(words, ", ") + ", not " +
                   shown(text)};
}

// Fills lines greedily; line holds the length of the current one. At width 78, a line of 70 still
// takes a word of 7 (70 + 1 + 7 = 78), but a word of 8 starts a new line. A word longer than the
// width is never split and gets a line to itself.
std::string wrap(const std::string &text, std::size_t width) {
  std::string wrapped;
  std::size_t line = 0;
  for (const std::string &word : words_of(text)) {
    if (line != 0 && line + 1 + word.size() > width) {
      wrapped += '\n';
      line = 0;
    } else if (line != 0) {
      wrapped += ' ';
      ++line;
    }
    wrapped += word;
    line += word.size();
  }
  return wrapped;
}

// Only the note is wrapped. The examples keep their lines as given, however long, so that they can
// be copied.
void footer(CLI::App &command, const std::string &note, const std::vector<std::string> &examples) {
  std::string text = note.empty() ? "" : wrap(note) + "\n\n";
  text += examples.size() == 1 ? "Example:" : "Examples:";
  for (const std::string &example : examples) text += "\n  " + example;
  command.footer(text);
}

// name_ is declared before app_ and so is initialised first; app_ reads it after the name was
// moved into it. Swapping the two members would hand CLI11 an unset string.
Program::Program(std::string name, const std::string &description)
    : name_(std::move(name)), app_(description, name_) {
  // Hidden (no group): used by the build.
  generate_option_ = app_.add_option("--generate", generate_)->group("");
  constexpr int kSlots = 8;
  std::vector<Choice> slots;
  slots.reserve(kSlots);
  for (int slot = 0; slot < kSlots; ++slot) slots.push_back({std::to_string(slot), ""});
  // Without a command the values are stored for every command; a tool can override them for one
  // command, because completion_of looks there first.
  values("--slot", slots);
  values("--slots", slots);
  values("--channel", {{"0", ""}, {"1", ""}, {"2", ""}});
  values("--channels", {{"0", ""}, {"1", ""}, {"2", ""}, {"0,1,2", ""}});
  values("--format", {{"table", ""}, {"csv", ""}, {"json", ""}});
  values("--generation", {{"Marden", ""}, {"Vorell", ""}});
  environment("QUILLON_BACKPLANE",
              "Which simulated backplane the slot I/O service gives the program: unset or empty "
              "for the machine's shared one, private for one of this process alone, or the "
              "absolute path of a named shared backplane (its driver lock is that path with "
              ".lock). Any other value is refused with one line on stderr, and the bus is then "
              "empty.");
}

// Also adds --version, once, with the first command. A tool that registers no command does not get
// the flag from here. The name is noted in commands_ too, which parse uses to recognise commands
// and to list them in messages.
CLI::App &Program::command(const std::string &name, const std::string &help) {
  if (commands_.empty()) {
    app_.add_flag("--version", version_, "Show the versions of " + name_ + " and of its library");
  }
  commands_.push_back(name);
  return *app_.add_subcommand(name, help);
}

// The option must be spelled as CLI11 writes it before the colon of its error, such as "--slot",
// because rewrite looks it up by that text.
void Program::describe(const std::string &option, const std::string &allowed) {
  allowed_[option] = allowed;
}

void Program::values(const std::string &option, std::vector<Choice> choices,
                     const std::string &command) {
  // The key is the command, a blank and the option: "read --slot", or " --slot" for all commands.
  // A second call with the same key replaces the earlier values.
  choices_[command + " " + option] = std::move(choices);
}

// A variable that is already there keeps its place and gets the new text, so a tool can reword the
// shared entry without listing it twice.
void Program::environment(const std::string &variable, const std::string &text) {
  for (auto &entry : environment_) {
    if (entry.first == variable) {
      entry.second = text;
      return;
    }
  }
  environment_.emplace_back(variable, text);
}

void Program::exit_status(int code, const std::string &text) {
  exit_statuses_[code] = text;
}

// Without a filter, get_subcommands returns the commands met in the last parse, so the loop
// returns at the first one. Before a parse, or if it met no command, the tool's own help is named.
std::string Program::see_help() const {
  for (CLI::App *command : app_.get_subcommands()) {
    return name_ + " " + command->get_name() + " --help";
  }
  return name_ + " --help";
}

// Recognises CLI11's errors by type and then by words in their text, so it depends on CLI11's
// wording. If that changes, the message falls through to the end, where it keeps CLI11's text with
// a small first letter and a pointer to the help.
std::string Program::rewrite(const CLI::ParseError &error) const {
  const std::string what = error.what();
  const std::string see = " (see " + see_help() + ")";
  if (dynamic_cast<const CLI::ArgumentMismatch *>(&error) != nullptr) {
    // "--slot: 1 required N missing", "--slot: At Most 1 required but received 2"
    const std::string option = what.substr(0, what.find(':'));
    if (what.find("missing") != std::string::npos) {
      const auto allowed = allowed_.find(option);
      if (allowed != allowed_.end()) return option + " needs a value: " + allowed->second;
      return option + " needs a value" + see;
    }
    if (what.find("At Most") != std::string::npos) return option + " may be given only once";
  }
  if (dynamic_cast<const CLI::ExtrasError *>(&error) != nullptr) {
    // "The following arguments were not expected: B A", in reverse order
    // because the words are parsed from the back.
    std::vector<std::string> extras = words_of(what.substr(what.find(':') + 1));
    std::reverse(extras.begin(), extras.end());
    if (!extras.empty()) {
      const std::string &first = extras.front();
      // A dash followed by a digit is taken as a negative number, so "-5" is reported as an
      // unexpected argument, while "--bad=3" is reported as "--bad is not an option of" the
      // command.
      if (first.size() > 1 && first.front() == '-' &&
          std::isdigit(static_cast<unsigned char>(first[1])) == 0) {
        std::string command = name_;
        for (CLI::App *parsed : app_.get_subcommands()) command += " " + parsed->get_name();
        return first.substr(0, first.find('=')) + " is not an option of " + command + see;
      }
      return "unexpected argument " + shown(first) + see;
    }
  }
  std::string line = what;
  if (!line.empty())
    line.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(line.front())));
  return line + see;
}

// The checks run from the most basic to the most specific, so that a mistyped command is named
// before its options are complained about. After CLI11 accepts the words, --generate counts only
// without a command, and a command wins over --version.
Program::Parsed Program::parse(const std::vector<std::string> &args) {
  const std::string list = join(commands_, ", ");
  if (!commands_.empty() && args.empty()) {
    throw UsageError{"a command is required: one of " + list + " (see " + name_ + " --help)"};
  }
  // Only a first word without a dash is judged as a command here. An option or an empty word in
  // that place is left to CLI11.
  if (!commands_.empty() && !args.front().empty() && args.front().front() != '-' &&
      std::find(commands_.begin(), commands_.end(), args.front()) == commands_.end()) {
    throw UsageError{"unknown command " + shown(args.front()) + ": the commands are " + list +
                     " (see " + name_ + " --help)"};
  }
  // Must come before CLI11 reads the words, while the value after the equals sign can still be
  // seen as it was typed.
  check_flag_values(app_, commands_, args);
  try {
    // CLI11 takes the words last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app_.parse(std::move(reversed));
  } catch (const CLI::CallForHelp &) {
    return {Parsed::Kind::Help, app_.help(), nullptr};
  } catch (const CLI::CallForAllHelp &) {
    return {Parsed::Kind::Help, app_.help("", CLI::AppFormatMode::All), nullptr};
  } catch (const CLI::ParseError &error) {
    // CLI11's messages can repeat typed words, so the finished line is escaped as a whole to keep
    // it on one line.
    throw UsageError{without_controls(rewrite(error))};
  }
  const std::vector<CLI::App *> parsed = app_.get_subcommands();
  if (generate_option_ != nullptr && generate_option_->count() > 0 && parsed.empty()) {
    if (generate_ == "man") return {Parsed::Kind::Generated, manual(), nullptr};
    if (generate_ == "bash-completion") return {Parsed::Kind::Generated, completion(), nullptr};
    throw UsageError{"--generate must be one of man, bash-completion, not " + shown(generate_)};
  }
  if (!parsed.empty()) return {Parsed::Kind::Command, {}, parsed.front()};
  if (version_) return {Parsed::Kind::Version, {}, nullptr};
  // Reached with options for the tool itself but no command. A tool without commands gets its own
  // application back as the command instead.
  if (!commands_.empty()) {
    throw UsageError{"a command is required: one of " + list + " (see " + name_ + " --help)"};
  }
  return {Parsed::Kind::Command, {}, &app_};
}

namespace {

// Text for roff: backslashes and minus signs escaped, no line starting with
// a control character.
std::string roff(const std::string &text) {
  std::string escaped;
  bool line_start = true;
  for (const char c : text) {
    // A dot or an apostrophe at the start of a line would be read as a roff request and the line
    // lost. The prefix \& has no width, so ".lock" prints unchanged.
    if (line_start && (c == '.' || c == '\'')) escaped += "\\&";
    if (c == '\\') {
      escaped += "\\e";
    } else if (c == '-') {
      escaped += "\\-";
    } else {
      escaped += c;
    }
    line_start = c == '\n';
  }
  return escaped;
}

// The visible options of a command, each with its value's name.
std::vector<const CLI::Option *> visible_options(const CLI::App &command) {
  std::vector<const CLI::Option *> options;
  for (const CLI::Option *option : command.get_options()) {
    // An empty group is how CLI11 hides an option, as the constructor does with --generate; such
    // options stay out of the manual and the completion.
    if (option->get_group().empty()) continue;
    options.push_back(option);
  }
  return options;
}

// Help is listed once, among the tool's own options, and left out under each command through
// with_help.
void manual_options(std::string &page, const CLI::App &command, bool with_help) {
  for (const CLI::Option *option : visible_options(command)) {
    if (!with_help && option->get_name() == "--help") continue;
    page += ".TP\n.B " + roff(option->get_name(false, true));
    // An option with type size 0 takes no value, so it is listed by its names alone.
    if (option->get_type_size() != 0 && !option->get_type_name().empty()) {
      page += " \\fI" + roff(option->get_type_name()) + "\\fR";
    }
    page += "\n" + roff(option->get_description()) + "\n";
  }
}

}  // namespace

std::string Program::manual() const {
  std::string upper = name_;
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string description = app_.get_description();
  std::string page =
      ".TH " + roff(upper) + " 1 \"\" \"Quillon " + program_version() + "\" \"User Commands\"\n";
  // The NAME section takes the description's first line only, since this entry has to be a single
  // line; DESCRIPTION below carries the whole text.
  page += ".SH NAME\n" + roff(name_) + " \\- " +
          roff(description.substr(0, description.find('\n'))) + "\n";
  if (commands_.empty()) {
    page += ".SH SYNOPSIS\n.B " + roff(name_) + "\n[\\fIOPTIONS\\fR]\n";
  } else {
    page += ".SH SYNOPSIS\n.B " + roff(name_) + "\n\\fICOMMAND\\fR [\\fIOPTIONS\\fR]\n.br\n.B " +
            roff(name_) + "\n\\fICOMMAND\\fR \\-\\-help\n";
  }
  page += ".SH DESCRIPTION\n" + roff(description) + "\n";
  page += ".SH OPTIONS\n";
  manual_options(page, app_, true);
  if (!commands_.empty()) page += ".SH COMMANDS\n";
  // The empty filter makes get_subcommands return every registered command. Without an argument it
  // would return those of the last parse, usually none when the manual is made.
  for (const CLI::App *command : app_.get_subcommands({})) {
    page += ".SS " + roff(command->get_name()) + "\n" + roff(command->get_description()) + "\n";
    // A command that passes unknown words on and shows no more than one option of its own gets a
    // pointer to its --help, as the options it really takes are not registered here.
    if (command->get_allow_extras() && visible_options(*command).size() <= 1) {
      page += ".PP\nIts options: " + roff(name_ + " " + command->get_name() + " --help") + ".\n";
      continue;
    }
    manual_options(page, *command, false);
    if (!command->get_footer().empty())
      page += ".PP\n.nf\n" + roff(command->get_footer()) + "\n.fi\n";
  }
  page += ".SH ENVIRONMENT\n";
  for (const auto &[variable, text] : environment_) {
    page += ".TP\n.B " + roff(variable) + "\n" + roff(text) + "\n";
  }
  // A copy, so that the shared entries can stand in for an empty list without changing the member
  // in this const method. A tool that gives even one code has to give them all.
  std::map<int, std::string> statuses = exit_statuses_;
  if (statuses.empty()) {
    statuses = {{kExitOk,
                 "Done, or stopped by a signal it ends on cleanly; --help and --version "
                 "written."},
                {kExitRefused,
                 "A failure after the arguments were accepted, or a write to standard output "
                 "that failed; one line on stderr says what."},
                {kExitUsage, "A bad argument: one line on stderr names it; nothing was done."}};
  }
  page += ".SH \"EXIT STATUS\"\n";
  for (const auto &[code, text] : statuses) {
    page += ".TP\n.B " + std::to_string(code) + "\n" + roff(text) + "\n";
  }
  if (!app_.get_footer().empty()) page += ".SH NOTES\n.nf\n" + roff(app_.get_footer()) + "\n.fi\n";
  return page;
}

namespace {

// A word for bash in single quotes.
std::string shell_quoted(const std::string &text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool names_a_file(const CLI::Option &option) {
  const std::string type = option.get_type_name();
  // The length test comes first, because size() - 4 would wrap around for a shorter name such as
  // "N". Both "FILE" and "OUTFILE" match.
  return type.size() >= 4 && type.compare(type.size() - 4, 4, "FILE") == 0;
}

}  // namespace

// What bash offers for the word after a command's options that take a
// value, then the command's options: the values of an option (with their
// meanings while several fit), file names for a FILE, nothing for free text.
std::string Program::completion_of(const CLI::App &command, const std::string &indent) const {
  const std::string name = &command == &app_ ? std::string() : command.get_name();
  std::string function = "_";
  // Has to give the same name as in completion(), which defines the _values helper called here:
  // quillon-cli becomes _quillon_cli.
  for (const char c : name_) function += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
  std::string script = indent + "case $prev in\n";
  std::string options;
  bool positional_file = false;
  for (const CLI::Option *option : visible_options(command)) {
    positional_file = positional_file || (option->get_name() == "FILE" && !option->nonpositional());
    std::vector<std::string> names;
    for (const std::string &shortname : option->get_snames()) names.push_back("-" + shortname);
    for (const std::string &longname : option->get_lnames()) {
      names.push_back("--" + longname);
      // Collected before the skip below, so that flags are offered as options even though they get
      // no case of their own.
      options += (options.empty() ? "--" : " --") + longname;
    }
    // A positional has no dashed name to match as the previous word, and after a flag the next
    // word is not its value.
    if (names.empty() || option->get_items_expected_max() == 0) continue;
    std::string pattern;
    for (const std::string &word : names) {
      if (!pattern.empty()) pattern += '|';
      pattern += word;
    }
    std::string action;
    // Values are looked up under the first long name only, so a tool has to register them under
    // that one.
    const std::string longname =
        "--" + (option->get_lnames().empty() ? std::string() : option->get_lnames().front());
    std::string key = name;
    key += ' ';
    key += longname;
    auto found = choices_.find(key);
    // The command's own values win over those shared by every command.
    if (found == choices_.end()) found = choices_.find(" " + longname);
    if (names_a_file(*option)) {
      action = "COMPREPLY=($(compgen -f -- \"$cur\"))";
    } else if (found != choices_.end()) {
      action = function + "_values \"$cur\"";
      // Each value is followed by its meaning, even an empty one as '', because the helper reads
      // its arguments in pairs.
      for (const Choice &choice : found->second) {
        action += " " + shell_quoted(choice.value) + " " + shell_quoted(choice.meaning);
      }
    } else {
      action = "COMPREPLY=()";  // free text: no option offered as its value
    }
    script += indent;
    script += "  ";
    script += pattern;
    script += ") ";
    script += action;
    // The return keeps the option list after the case from overwriting the values just offered.
    script += "; return ;;\n";
  }
  script += indent + "esac\n";
  script += indent + "COMPREPLY=($(compgen -W \"" + options + "\" -- \"$cur\")";
  // A file argument (apply's profile) completes as a file name.
  script += positional_file ? " $(compgen -f -- \"$cur\"))\n" : ")\n";
  return script;
}

std::string Program::completion() const {
  std::string function = "_";
  for (const char c : name_) function += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
  std::string script = "# bash completion for " + name_ + "\n";
  // The helper compares each value with the word typed so far. While several fit, each is shown
  // with its meaning, as in "0  (quadrature)"; once a single one is left, only the bare value goes
  // into COMPREPLY, so the meaning never ends up on the command line.
  script += function +
            "_values() {\n"
            "  # The values that start with the word typed; with their meanings while more\n"
            "  # than one fits, so that the list shows them and nothing is inserted.\n"
            "  local cur=$1 value meaning\n"
            "  shift\n"
            "  local -a fit=() shown=()\n"
            "  while [[ $# -gt 1 ]]; do\n"
            "    value=$1 meaning=$2\n"
            "    shift 2\n"
            "    [[ $value == \"$cur\"* ]] || continue\n"
            "    fit+=(\"$value\")\n"
            "    shown+=(\"$value${meaning:+  ($meaning)}\")\n"
            "  done\n"
            "  if [[ ${#fit[@]} -gt 1 ]]; then COMPREPLY=(\"${shown[@]}\"); else "
            "COMPREPLY=(\"${fit[@]}\"); fi\n"
            "}\n";
  script += function + "() {\n";
  script += "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n";
  if (commands_.empty()) {
    script += completion_of(app_, "  ");
  } else {
    std::string words = "--help --version";
    for (const std::string &command : commands_) words += " " + command;
    // The first word after the tool is completed from the commands, and the return ends there.
    // Later words are handled by the case for the command in that place.
    script += "  if [[ $COMP_CWORD -eq 1 ]]; then\n    COMPREPLY=($(compgen -W \"" + words +
              "\" -- \"$cur\"))\n    return\n  fi\n";
    script += "  case ${COMP_WORDS[1]} in\n";
    for (const CLI::App *command : app_.get_subcommands({})) {
      script +=
          "    " + command->get_name() + ")\n" + completion_of(*command, "      ") + "      ;;\n";
    }
    script += "  esac\n";
  }
  script += "}\ncomplete -F " + function + " " + name_ + "\n";
  return script;
}

// Works on the raw words, so the answer does not depend on a successful parse, which a bad
// argument prevents. The match is exact, and a trailing --format without a value is no request.
bool json_requested(const std::vector<std::string> &args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--format=json" || args[i] == "-fjson" || args[i] == "-f=json") return true;
    if ((args[i] == "--format" || args[i] == "-f") && i + 1 < args.size() &&
        args[i + 1] == "json") {
      return true;
    }
  }
  return false;
}

void write_error(std::ostream &err, std::string_view tool, const std::string &message,
                 int exit_code, bool json) {
  if (json) {
    const nlohmann::ordered_json object{
        {"program", tool}, {"error", message}, {"exit_code", exit_code}};
    // An indent of -1 keeps the object on one line. Other than ASCII characters are written as
    // escapes, and invalid UTF-8, which a quoted argument may contain, is replaced; the default
    // handler would throw instead, while an error is being reported.
    err << object.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace) << '\n';
    return;
  }
  err << tool << ": error: " << message << '\n';
}

const char *program_version() {
  return QUILLON_PROGRAM_VERSION;
}

std::string version_text(std::string_view tool, std::string_view library, long long version,
                         std::string_view date) {
  // Ample for 0x, at most 16 hex digits and the closing zero. A version of 12544 is written as
  // 0x3100.
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llX", version);
  std::string text =
      std::string(tool) + " " + program_version() + "\n" + std::string(library) + " " + hex;
  if (!date.empty()) text += ", " + std::string(date);
  return text + "\n";
}

// The ordered type keeps the keys in the order they are set here. A missing generation or firmware
// is written as null through a default-made value, so each slot has the same four keys and a
// reader need not test for them.
nlohmann::ordered_json slot_json(const SlotSummary &summary) {
  nlohmann::ordered_json object;
  object["slot"] = summary.slot;
  object["state"] = summary.state;
  object["generation"] =
      summary.generation ? nlohmann::ordered_json(*summary.generation) : nlohmann::ordered_json();
  object["firmware"] =
      summary.firmware ? nlohmann::ordered_json(*summary.firmware) : nlohmann::ordered_json();
  return object;
}

}  // namespace quillon::command_line
