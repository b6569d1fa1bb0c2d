/*
 * Adds a sink to spdlog's default logger that copies each message it receives into a list, and
 * takes the sink out again when the capture ends. The queries work on a snapshot of that list, so
 * logging can go on while a test looks at it. RecordsAre compares a snapshot with the expected
 * records one by one and, on a mismatch, prints both lists.
 */
#include "LogCapture.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <regex>
#include <sstream>

namespace VellumirTest {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogRecord> Snapshot()
    {
        // base_sink holds this same mutex while it calls sink_it_, so a copy never sees a
        // half-added record. For that reason sink_it_ must not lock it again.
        std::lock_guard<std::mutex> lock(mutex_);
        return _records;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        _records.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        LogRecord r;
        r.level = msg.level;
        // The payload is a view that is valid only during this call and need not end in a NUL, so
        // it is copied by its length.
        r.message.assign(msg.payload.data(), msg.payload.size());
        // A message logged without a source location has null here, which std::string cannot be
        // built from.
        r.function = msg.source.funcname ? msg.source.funcname : "";
        r.file = msg.source.filename ? msg.source.filename : "";
        r.line = msg.source.line;
        _records.push_back(std::move(r));
    }
    void flush_() override {}

private:
    std::vector<LogRecord> _records;
};

LogCapture::LogCapture() : _sink(std::make_shared<Sink>()) { spdlog::default_logger_raw()->sinks().push_back(_sink); }

LogCapture::~LogCapture()
{
    // The sink is found by pointer, so other sinks, including those of a nested capture, stay in
    // place. The default logger must still be the one the constructor added to.
    auto& sinks = spdlog::default_logger_raw()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), _sink), sinks.end());
}

std::vector<LogRecord> LogCapture::Records() const { return _sink->Snapshot(); }

std::vector<LogRecord> LogCapture::RecordsOf(const std::string& function) const
{
    std::vector<LogRecord> out;
    for (auto& r : Records())
        if (r.function == function) out.push_back(r);
    return out;
}

bool LogCapture::Has(spdlog::level::level_enum level, const std::string& function, const std::string& message) const
{
    for (auto& r : Records())
        if (r.level == level && r.function == function && r.message == message) return true;
    return false;
}

bool LogCapture::AnyMessageContains(const std::string& text) const
{
    for (auto& r : Records())
        if (r.message.find(text) != std::string::npos) return true;
    return false;
}

void LogCapture::Clear() { _sink->Clear(); }

std::string Describe(const std::vector<LogRecord>& records)
{
    std::ostringstream out;
    for (auto& r : records)
        out << "  [" << spdlog::level::to_string_view(r.level).data() << "] [" << r.function << "] " << r.message
            << " (" << r.file << ":" << r.line << ")\n";
    return out.str();
}

int IndexOf(const std::vector<LogRecord>& records, const std::string& message)
{
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i].message == message) return static_cast<int>(i);
    return -1;
}

namespace {

bool Matches(const LogRecord& r, const ExpectedRecord& e)
{
    if (r.level != e.level || r.function != e.function) return false;
    if (!e.file.empty() && r.file != e.file) return false;
    switch (e.match) {
    // A message shorter than the expected text compares unequal, so "Text" does not match an
    // expected "Text too".
    case ExpectedRecord::Match::StartsWith: return r.message.compare(0, e.message.size(), e.message) == 0;
    case ExpectedRecord::Match::Pattern: return std::regex_match(r.message, std::regex(e.message));
    case ExpectedRecord::Match::Exactly: break;
    }
    return r.message == e.message;
}

std::string Describe(const std::vector<ExpectedRecord>& expected)
{
    // Indexed by the value of Match, so the order here must follow the order of the enumerators.
    static const char* const kHow[] = {"", " (and any rest)", " (pattern)"};
    std::ostringstream out;
    for (auto& e : expected)
        out << "  [" << spdlog::level::to_string_view(e.level).data() << "] [" << e.function << "] " << e.message
            << kHow[static_cast<int>(e.match)] << (e.file.empty() ? "" : " (" + e.file + ")") << "\n";
    return out.str();
}

}  // namespace

::testing::AssertionResult RecordsAre(const LogCapture& log, const std::vector<ExpectedRecord>& expected)
{
    const auto records = log.Records();
    bool same = records.size() == expected.size();
    // Equal sizes are established first, which keeps expected[i] in range; the loop ends at the
    // first mismatch.
    for (size_t i = 0; same && i < records.size(); ++i) same = Matches(records[i], expected[i]);
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "records were:\n"
                                         << Describe(records) << "expected:\n"
                                         << Describe(expected);
}

}  // namespace VellumirTest
