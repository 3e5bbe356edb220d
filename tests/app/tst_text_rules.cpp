// The page's text rules and the guard around its commands.
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <limits>
#include <stdexcept>

#include "page/command_guard.hpp"
#include "page/text_rules.hpp"

using quillon::ParseError;

// Lets QTest store the enum in a data column and QFETCH take it out again; both go through the
// meta-type system, which does not know a nested enum by itself.
Q_DECLARE_METATYPE(ParseError::Reason)

class TextRulesTest : public QObject {
  Q_OBJECT

 private slots:
  void parse_decimal_accepts_data();
  void parse_decimal_accepts();
  void parse_decimal_rejects_data();
  void parse_decimal_rejects();
  void to_display_text_data();
  void to_display_text();
  void guard_keeps_exceptions_in_the_handler();
  void guard_runs_a_command_that_does_not_throw();
};

// Accepted are leading blanks, then at most one sign, then ASCII digits up to the end of the text.
void TextRulesTest::parse_decimal_accepts_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<int>("value");
  // Empty text counts as 0, unlike blanks alone, which the rejecting table refuses.
  QTest::newRow("empty text") << "" << 0;
  QTest::newRow("digits") << "42" << 42;
  QTest::newRow("leading blanks") << "   42" << 42;
  QTest::newRow("leading tab and line breaks") << "\t\r\n\v\f42" << 42;
  QTest::newRow("plus sign") << "+42" << 42;
  QTest::newRow("minus sign") << "-42" << -42;
  QTest::newRow("leading zeros") << "007" << 7;
  QTest::newRow("minus zero") << "-0" << 0;
  QTest::newRow("largest") << "2147483647" << std::numeric_limits<int>::max();
  QTest::newRow("smallest") << "-2147483648" << std::numeric_limits<int>::min();
  // 21 digits, more than a 64-bit number can need, yet the value fits: range has to be judged by
  // the value and not by the length of the text.
  QTest::newRow("largest with many leading zeros")
      << "000000000002147483647" << std::numeric_limits<int>::max();
}

void TextRulesTest::parse_decimal_accepts() {
  QFETCH(QString, text);
  QFETCH(int, value);
  QCOMPARE(quillon::ParseDecimal(text), value);
}

// Two reasons are kept apart: text that is no whole number, and a whole number that an int cannot
// hold.
void TextRulesTest::parse_decimal_rejects_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<ParseError::Reason>("reason");
  const auto not_a_number = ParseError::Reason::NotAWholeNumber;
  const auto out_of_range = ParseError::Reason::OutOfRange;
  // Blanks are allowed in front only.
  QTest::newRow("trailing blank") << "42 " << not_a_number;
  QTest::newRow("hexadecimal prefix") << "0x10" << not_a_number;
  QTest::newRow("digits then letters") << "12a" << not_a_number;
  QTest::newRow("sign alone") << "-" << not_a_number;
  QTest::newRow("plus alone") << "+" << not_a_number;
  QTest::newRow("blanks alone") << "   " << not_a_number;
  QTest::newRow("two signs") << "+-1" << not_a_number;
  QTest::newRow("blank after sign") << "- 1" << not_a_number;
  QTest::newRow("decimal point") << "1.5" << not_a_number;
  QTest::newRow("digit grouping") << "1,000" << not_a_number;
  QTest::newRow("letters") << "abc" << not_a_number;
  // Arabic-Indic digits one and two. QChar::isDigit() accepts them, so a parser built on it would
  // fail this row.
  QTest::newRow("non-ASCII digits") << QString::fromUtf8("\u0661\u0662") << not_a_number;
  // QChar::isSpace() counts U+00A0 as a space, but the rule here does not. The escape takes
  // exactly four hex digits, so the 42 after it stays text.
  QTest::newRow("no-break space before digits") << QString::fromUtf8("\u00a042") << not_a_number;
  // One past the largest int, 2147483647; the next row is one past the smallest.
  QTest::newRow("2^31") << "2147483648" << out_of_range;
  QTest::newRow("-(2^31 + 1)") << "-2147483649" << out_of_range;
  // Too long for a 64-bit total as well, so a parser that adds up digits must notice the overflow
  // before the sum wraps into a value that looks valid.
  QTest::newRow("far beyond 64 bits") << "99999999999999999999999" << out_of_range;
  QTest::newRow("far below") << "-99999999999999999999999" << out_of_range;
}

void TextRulesTest::parse_decimal_rejects() {
  QFETCH(QString, text);
  QFETCH(ParseError::Reason, reason);
  try {
    const int value = quillon::ParseDecimal(text);
    // QFAIL ends the test here and shows the wrongly accepted value.
    QFAIL(qPrintable(QStringLiteral("accepted as %1").arg(value)));
  } catch (const ParseError &error) {
    QCOMPARE(error.reason(), reason);
    // Callers that only know invalid-argument failures still catch it.
    const std::invalid_argument &as_invalid_argument = error;
    QVERIFY(as_invalid_argument.what() != nullptr);
  }
}

void TextRulesTest::to_display_text_data() {
  QTest::addColumn<QByteArray>("narrow");
  QTest::addColumn<QString>("display");
  QTest::newRow("library version") << QByteArray("3100") << QStringLiteral("3100");
  QTest::newRow("library date") << QByteArray("Oct 15 2021") << QStringLiteral("Oct 15 2021");
  QTest::newRow("empty") << QByteArray("") << QString();
  // The length is given because the constructor would otherwise stop at the NUL itself: 2
  // characters, the NUL and 4 more make 7.
  QTest::newRow("stops at the first NUL") << QByteArray("1F\0junk", 7) << QStringLiteral("1F");
  // One unit per byte, of the same value: no UTF-8 decoding.
  QTest::newRow("high byte") << QByteArray("\xE9") << QString(QChar(0xE9));
  // These two bytes are one letter in UTF-8, so decoding would give a single character where two
  // are expected.
  QTest::newRow("two high bytes") << QByteArray("\xC3\xA9") << (QString(QChar(0xC3)) + QChar(0xA9));
}

void TextRulesTest::to_display_text() {
  QFETCH(QByteArray, narrow);
  QFETCH(QString, display);
  // Only a pointer is passed, so the function has to find the end by the NUL and never sees the
  // array's length.
  QCOMPARE(quillon::ToDisplayText(narrow.constData()), display);
}

// An exception derived from std::exception ends up in the status with its own text; anything else,
// such as the thrown int, gets a fixed phrase. Both calls return false.
void TextRulesTest::guard_keeps_exceptions_in_the_handler() {
  QLabel status;
  bool escaped = false;
  try {
    QVERIFY(!quillon::RunGuarded(QStringLiteral("Read"), &status,
                                 [] { throw std::runtime_error("bus gone"); }));
    QCOMPARE(status.text(), QStringLiteral("Read stopped: bus gone"));
    QVERIFY(!quillon::RunGuarded(QStringLiteral("Apply of channel 2"), &status, [] { throw 7; }));
    // The new text replaces the one from the first failure.
    QCOMPARE(status.text(), QStringLiteral("Apply of channel 2 stopped: unexpected error"));
  } catch (...) {
    // Turns an escaping exception into a failed check with a clear place, instead of an abort of
    // the test.
    escaped = true;
  }
  QVERIFY(!escaped);
}

void TextRulesTest::guard_runs_a_command_that_does_not_throw() {
  QLabel status;
  // Text set beforehand shows that a command that succeeds leaves the status line as it was.
  status.setText(QStringLiteral("Init OK!!"));
  int runs = 0;
  QVERIFY(quillon::RunGuarded(QStringLiteral("Read"), &status, [&] { ++runs; }));
  QCOMPARE(runs, 1);
  QCOMPARE(status.text(), QStringLiteral("Init OK!!"));
}

QTEST_MAIN(TextRulesTest)
#include "tst_text_rules.moc"
