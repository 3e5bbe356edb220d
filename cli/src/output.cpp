/*
 * Renders records as an aligned table, CSV or JSON, and fills line templates from them. Cell text
 * for tables, CSV and templates comes from text(), while JSON goes through json_value() so that
 * numbers stay numbers. The document writers combine a document's top fields with its channel
 * records in the way each format needs. A LineTemplate is parsed once against the permitted names
 * and can then be rendered for any number of records.
 */
#include "output.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <stdexcept>

#include "quillon/module.hpp"

namespace quillon::cli {

namespace {
std::string float_text(float value) {
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (std::isnan(value)) return "nan";
  // Shortest digits that read back as the same float, never in exponent form.
  char buffer[64];
  // The longest fixed form of a float stays under 60 characters, so the buffer suffices and the
  // error code is not looked at.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

std::string seconds_text(Seconds seconds) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, seconds.value, std::chars_format::fixed, 6);
  return std::string(buffer, result.ptr);
}

// A field holding a comma, quote or newline is wrapped in quotes and its inner quotes are doubled:
// a"b becomes "a""b".
std::string csv_field(const std::string &value) {
  if (value.find_first_of(",\"\n") == std::string::npos) return value;
  std::string quoted = "\"";
  for (const char c : value) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}
}  // namespace

std::string text(const Value &value, Format format) {
  if (std::holds_alternative<NotAvailable>(value)) return format == Format::Table ? "n/a" : "";
  if (const auto *firmware = std::get_if<Firmware>(&value)) {
    return quillon::firmware_text(firmware->value);
  }
  if (const auto *integer = std::get_if<long long>(&value)) return std::to_string(*integer);
  if (const auto *real = std::get_if<float>(&value)) return float_text(*real);
  if (const auto *seconds = std::get_if<Seconds>(&value)) return seconds_text(*seconds);
  // Every other alternative has to be handled above: std::get throws std::bad_variant_access if
  // the value is not a string.
  return std::get<std::string>(value);
}

nlohmann::ordered_json json_value(const Value &value) {
  if (std::holds_alternative<NotAvailable>(value)) return nullptr;
  if (const auto *integer = std::get_if<long long>(&value)) return *integer;
  // JSON carries the stored firmware value, whereas text() gives its formatted form.
  if (const auto *firmware = std::get_if<Firmware>(&value)) return firmware->value;
  if (const auto *real = std::get_if<float>(&value)) {
    // JSON has no infinity or NaN: they travel as strings.
    if (!std::isfinite(*real)) return float_text(*real);
    // Integral values as integers, others as the double nearest to the
    // float's shortest decimal form, which JSON writes back as that form.
    constexpr float kExactIntegers = 9007199254740992.0F;  // 2^53
    // The bound also keeps the cast within the range of long long. 250.0 is written as 250, and a
    // larger integral value takes the path below.
    if (std::nearbyint(*real) == *real && std::fabs(*real) < kExactIntegers) {
      return static_cast<long long>(*real);
    }
    // Widening 0.1F directly would print as 0.10000000149011612; going through the text "0.1"
    // gives the double that prints as 0.1.
    return std::strtod(float_text(*real).c_str(), nullptr);
  }
  if (const auto *seconds = std::get_if<Seconds>(&value)) {
    // Rounds to the six decimals that seconds_text prints: 1.23456789 becomes 1234568 / 1e6, which
    // is 1.234568.
    return std::round(seconds->value * 1e6) / 1e6;
  }
  return std::get<std::string>(value);
}

nlohmann::ordered_json json_object(const Record &record) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  // Fields keep the record's order; if a name occurs twice, the later value replaces the earlier
  // one.
  for (const Field &field : record) object[field.name] = json_value(field.value);
  return object;
}

void write_json(std::ostream &out, const nlohmann::ordered_json &value) {
  out << value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

void write_csv_header(std::ostream &out, const Record &record) {
  for (std::size_t i = 0; i < record.size(); ++i) {
    out << (i == 0 ? "" : ",") << csv_field(record[i].name);
  }
  out << '\n';
}

void write_csv_row(std::ostream &out, const Record &record) {
  for (std::size_t i = 0; i < record.size(); ++i) {
    out << (i == 0 ? "" : ",") << csv_field(text(record[i].value, Format::Csv));
  }
  out << '\n';
}

void write_table(std::ostream &out, const std::vector<Record> &rows) {
  if (rows.empty()) return;
  const Record &first = rows.front();
  const std::size_t columns = first.size();
  std::vector<std::size_t> widths(columns);
  std::vector<bool> right(columns, true);  // text columns are left-aligned
  for (std::size_t c = 0; c < columns; ++c) widths[c] = first[c].name.size();
  for (const Record &row : rows) {
    // The first row fixes the columns: extra cells of a longer row are dropped, and a shorter row
    // is filled with blanks when written.
    for (std::size_t c = 0; c < row.size() && c < columns; ++c) {
      widths[c] = std::max(widths[c], text(row[c].value, Format::Table).size());
      // One string cell makes the whole column left-aligned; a NotAvailable cell leaves the
      // alignment alone.
      if (std::holds_alternative<std::string>(row[c].value)) right[c] = false;
    }
  }
  const auto write_line = [&](auto cell_of) {
    std::string line;
    for (std::size_t c = 0; c < columns; ++c) {
      const std::string cell = cell_of(c);
      // Sizes are unsigned, so min keeps the subtraction from wrapping round to a huge fill.
      const std::string fill(widths[c] - std::min(widths[c], cell.size()), ' ');
      if (c != 0) line += "  ";
      line += right[c] ? fill + cell : cell + fill;
    }
    // For a line of blanks only, the search returns npos, and npos + 1 is 0, so the whole line is
    // erased.
    line.erase(line.find_last_not_of(' ') + 1);
    out << line << '\n';
  };
  write_line([&](std::size_t c) { return first[c].name; });
  for (const Record &row : rows) {
    write_line([&](std::size_t c) {
      return c < row.size() ? text(row[c].value, Format::Table) : std::string();
    });
  }
}

void write_document(std::ostream &out, const Document &document, Format format) {
  switch (format) {
    case Format::Table: {
      if (document.channels.empty()) {
        write_table(out, {document.top});
        return;
      }
      std::string title;
      for (const Field &field : document.top) {
        // The top fields become one heading line of names and values, such as "slot 2, " followed
        // by the next field.
        title += (title.empty() ? "" : ", ") + field.name + " " + text(field.value, format);
      }
      out << title << '\n';
      write_table(out, document.channels);
      return;
    }
    case Format::Csv: {
      if (document.channels.empty()) {
        write_csv_header(out, document.top);
        write_csv_row(out, document.top);
        return;
      }
      for (std::size_t i = 0; i < document.channels.size(); ++i) {
        // CSV has no nesting, so the top fields are repeated in front of each channel's own.
        Record row = document.top;
        row.insert(row.end(), document.channels[i].begin(), document.channels[i].end());
        if (i == 0) write_csv_header(out, row);
        write_csv_row(out, row);
      }
      return;
    }
    case Format::Json: {
      nlohmann::ordered_json object = json_object(document.top);
      if (!document.channels.empty()) {
        // The reference points into object, so no further key may be added to object while it is
        // in use: ordered_json keeps its members in a vector, which may reallocate.
        nlohmann::ordered_json &channels = object["channels"] = nlohmann::ordered_json::array();
        for (const Record &channel : document.channels) channels.push_back(json_object(channel));
      }
      write_json(out, object);
      out << '\n';
      return;
    }
  }
}

void write_documents(std::ostream &out, const std::vector<Document> &documents, Format format) {
  switch (format) {
    case Format::Table:
      for (std::size_t i = 0; i < documents.size(); ++i) {
        if (i != 0) out << '\n';
        write_document(out, documents[i], format);
      }
      return;
    case Format::Csv: {
      // The flag spans all documents, so the header appears once, built from the first channel
      // row. A document without channels adds no row here, unlike in write_document.
      bool header = true;
      for (const Document &document : documents) {
        for (const Record &channel : document.channels) {
          Record row = document.top;
          row.insert(row.end(), channel.begin(), channel.end());
          if (header) write_csv_header(out, row);
          header = false;
          write_csv_row(out, row);
        }
      }
      return;
    }
    case Format::Json: {
      nlohmann::ordered_json array = nlohmann::ordered_json::array();
      for (const Document &document : documents) {
        nlohmann::ordered_json object = json_object(document.top);
        // The "channels" key is present even when the array is empty, whereas write_document
        // leaves it out.
        nlohmann::ordered_json &channels = object["channels"] = nlohmann::ordered_json::array();
        for (const Record &channel : document.channels) channels.push_back(json_object(channel));
        array.push_back(std::move(object));
      }
      write_json(out, array);
      out << '\n';
      return;
    }
  }
}

namespace {
bool name_character(char c) {
  // isalnum is undefined for negative values other than EOF, which a plain char above 127 can be.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

std::string name_list(const std::vector<std::string> &names) {
  std::string list;
  for (const std::string &name : names) list += (list.empty() ? "%" : ", %") + name;
  return list;
}
}  // namespace

// Splits the text into literal and placeholder pieces, and rejects bad names here so that render
// need not. "%slot: %{position}mm 100%%" gives slot, ": ", position and "mm 100%".
LineTemplate LineTemplate::parse(const std::string &text, const std::vector<std::string> &names) {
  LineTemplate parsed;
  std::string literal;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '%') {
      literal += text[i++];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      literal += '%';
      i += 2;
      continue;
    }
    std::string name;
    // Braces mark where a name ends when name characters follow: "%positionmm" would be read as
    // the single name positionmm.
    if (i + 1 < text.size() && text[i + 1] == '{') {
      const std::size_t close = text.find('}', i + 2);
      if (close == std::string::npos) {
        throw std::invalid_argument("a %{ without its } in \"" + text + "\"");
      }
      name = text.substr(i + 2, close - i - 2);
      i = close + 1;
    } else {
      std::size_t end = i + 1;
      while (end < text.size() && name_character(text[end])) ++end;
      name = text.substr(i + 1, end - i - 1);
      i = end;
    }
    // Reached by "%{}", by a % at the end of the text, and by a % before a character that cannot
    // be in a name.
    if (name.empty()) {
      throw std::invalid_argument("a % that starts no placeholder in \"" + text +
                                  "\"; write %% for a percent sign");
    }
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      throw std::invalid_argument("unknown placeholder %" + name + "; the placeholders are " +
                                  name_list(names) + " and %% for a percent sign");
    }
    if (!literal.empty()) parsed.pieces_.push_back({std::move(literal), false});
    // A moved-from string has an unspecified value, so it is cleared before the next literal is
    // gathered.
    literal.clear();
    parsed.pieces_.push_back({std::move(name), true});
  }
  if (!literal.empty()) parsed.pieces_.push_back({std::move(literal), false});
  return parsed;
}

std::string LineTemplate::render(const Record &record) const {
  std::string line;
  for (const Piece &piece : pieces_) {
    if (!piece.placeholder) {
      line += piece.text;
      continue;
    }
    const auto field = std::find_if(record.begin(), record.end(),
                                    [&](const Field &f) { return f.name == piece.text; });
    // A name that parse accepted may still be absent from this record; it then prints like a
    // NotAvailable value.
    line += field == record.end() ? std::string("n/a") : text(field->value, Format::Table);
  }
  return line;
}

}  // namespace quillon::cli
