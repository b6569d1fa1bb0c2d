#include "LogCapture.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <sstream>

namespace VellumirTest {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogRecord> Snapshot()
    {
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
        r.message.assign(msg.payload.data(), msg.payload.size());
        r.function = msg.source.funcname ? msg.source.funcname : "";
        r.file = msg.source.filename ? msg.source.filename : "";
        r.line = msg.source.line;
        _records.push_back(std::move(r));
    }
    void flush_() override {}

private:
    std::vector<LogRecord> _records;
};

LogCapture::LogCapture() : _sink(std::make_shared<Sink>())
{
    spdlog::default_logger_raw()->sinks().push_back(_sink);
}

LogCapture::~LogCapture()
{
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

}  // namespace VellumirTest
