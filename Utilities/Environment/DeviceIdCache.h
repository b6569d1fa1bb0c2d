#pragma once
// The device-id cache that UtilEnvironment::GetAgentGuid keeps for the whole process.

#include <mutex>
#include <string>

namespace UtilEnvironment {
namespace detail {

// The last non-empty device id read. Callers on several threads replace and copy it at once; the
// lock keeps every copy whole while another thread replaces the text.
class DeviceIdCache {
public:
    void Replace(const std::string& deviceId)
    {
        std::lock_guard<std::mutex> guard(_lock);
        _deviceId = deviceId;
    }
    std::string Copy() const
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _deviceId;
    }

private:
    mutable std::mutex _lock;
    std::string _deviceId;
};

}  // namespace detail
}  // namespace UtilEnvironment
