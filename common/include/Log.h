#pragma once
// The one way the library writes a record: to spdlog's default logger, with the source file and
// line of the call and the function's qualified name as text ("UtilString::FromHex"), so the
// record names the function the same way on every compiler. The library configures no logging.

#include <spdlog/spdlog.h>

#include <utility>

namespace VellumirLog {

template <typename... Args>
inline void Write(const char* file, int line, const char* function, spdlog::level::level_enum level,
                  spdlog::format_string_t<Args...> format, Args&&... args)
{
    spdlog::default_logger_raw()->log(spdlog::source_loc{file, line, function}, level, format,
                                      std::forward<Args>(args)...);
}

}  // namespace VellumirLog

// VLOG_ERROR("UtilString::FromHex", "invalid hex string '{}' at index: {}, exception: {}", piece, i, e.what());
#define VLOG_AT(level, function, ...) ::VellumirLog::Write(__FILE__, __LINE__, function, level, __VA_ARGS__)
#define VLOG_CRITICAL(function, ...) VLOG_AT(::spdlog::level::critical, function, __VA_ARGS__)
#define VLOG_ERROR(function, ...) VLOG_AT(::spdlog::level::err, function, __VA_ARGS__)
#define VLOG_WARN(function, ...) VLOG_AT(::spdlog::level::warn, function, __VA_ARGS__)
#define VLOG_INFO(function, ...) VLOG_AT(::spdlog::level::info, function, __VA_ARGS__)
