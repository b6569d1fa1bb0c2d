#pragma once
// Captures the records written to the default logger while an instance lives, so tests can assert
// the level, message and function-name text of what the code wrote.

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace VellumirTest {

struct LogRecord {
    spdlog::level::level_enum level;
    std::string message;
    std::string function;  // the function-name text the code gave
    std::string file;      // the source file as compiled
    int line = 0;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> Records() const;
    // Records whose function text equals the given one.
    std::vector<LogRecord> RecordsOf(const std::string& function) const;
    // True when some record has exactly this level, function text and message.
    bool Has(spdlog::level::level_enum level, const std::string& function, const std::string& message) const;
    // True when any record's message contains the text (for scanning records for secret material).
    bool AnyMessageContains(const std::string& text) const;
    void Clear();

    class Sink;

private:
    std::shared_ptr<Sink> _sink;
};

// gtest printing of a record list in failure messages.
std::string Describe(const std::vector<LogRecord>& records);

// Position of the first record with this message, or -1: for asserting the order of records.
int IndexOf(const std::vector<LogRecord>& records, const std::string& message);

// A record a test expects. The level and the function text must be equal; the message equal, or
// beginning with the text (a platform's error code follows), or matching it whole as a regular
// expression; the source file is compared only when one is named.
struct ExpectedRecord {
    enum class Match { Exactly, StartsWith, Pattern };

    spdlog::level::level_enum level;
    std::string function;
    std::string message;
    std::string file = {};  // as compiled, e.g. "Utilities/Crypto/Crypto.cpp"; empty: any
    Match match = Match::Exactly;
};

// The records captured so far are exactly these, in this order.
::testing::AssertionResult RecordsAre(const LogCapture& log, const std::vector<ExpectedRecord>& expected);

}  // namespace VellumirTest
