// Output of quillon-cli: a reading or a setting is a record of named values
// that is written as an aligned table, as CSV or as JSON.
#pragma once

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

namespace quillon::cli {

enum class Format { Table, Csv, Json };

// A value the driver did not give (refused or unknown) is NotAvailable:
// "n/a" in a table, an empty CSV field, null in JSON.
struct NotAvailable {};
// A duration in seconds, written with six decimals (in JSON: to the
// microsecond, in JSON's shortest form).
struct Seconds {
  double value;
};
// A firmware level: 0x-hex in a table and in CSV ("0x21"), a number in JSON.
struct Firmware {
  int value;
};
using Value = std::variant<NotAvailable, long long, float, Seconds, std::string, Firmware>;

struct Field {
  std::string name;
  Value value;
};
using Record = std::vector<Field>;

// Text of a value for a table or a CSV field (floats in shortest round-trip
// form, infinity as "inf").
std::string text(const Value &value, Format format);
// A value in JSON: null when not available, an infinite or NaN float as the
// string "inf", "-inf" or "nan" (JSON has no such numbers), other floats as
// their shortest decimal form (integral ones as integers).
nlohmann::ordered_json json_value(const Value &value);
// {"name":value,...} with the record's names in order.
nlohmann::ordered_json json_object(const Record &record);
// Compact JSON text (ASCII only) without a line end.
void write_json(std::ostream &out, const nlohmann::ordered_json &value);

void write_csv_header(std::ostream &out, const Record &record);
void write_csv_row(std::ostream &out, const Record &record);
// Header and rows aligned in columns; numbers right-aligned.
void write_table(std::ostream &out, const std::vector<Record> &rows);

// What most commands print: values of the slot, and one record per channel.
struct Document {
  Record top;
  std::vector<Record> channels;
};
// table: the slot's values on one line, then the channels as a table;
// csv: a header, then one row per channel that repeats the slot's values;
// json: one object with the slot's values and a "channels" array.
void write_document(std::ostream &out, const Document &document, Format format);
// The documents of several slots, each of which names its slot: tables one
// after another with an empty line between them; CSV under one header; JSON
// as one array of the objects.
void write_documents(std::ostream &out, const std::vector<Document> &documents, Format format);

// A line of text with placeholders, for `read` and `watch` (--template):
// %name is the value of that name (the longest run of letters, digits and
// underscores after the %), %{name} the same where a letter follows, %% a
// percent sign. A value is written as in a table (n/a when the module does
// not give it).
class LineTemplate {
 public:
  // Throws std::invalid_argument with the line for the user when a
  // placeholder is not one of the names, or a % starts none.
  static LineTemplate parse(const std::string &text, const std::vector<std::string> &names);
  // The line for a record that holds every name the template uses.
  std::string render(const Record &record) const;

 private:
  struct Piece {
    std::string text;  // literal text, or a placeholder's name
    bool placeholder = false;
  };
  std::vector<Piece> pieces_;
};

}  // namespace quillon::cli
