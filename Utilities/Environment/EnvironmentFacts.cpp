#include "Utilities/Environment/Environment.h"

#include "Utilities/Registry/Registry.h"
#include "Utilities/String/UtilString.h"

#include "Log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace {

// KEY_READ in the 32-bit registry view, where the sibling security service keeps its values.
constexpr uint32_t kSecurityServiceAccess = 0x20219;
// KEY_READ in the caller's own view.
constexpr uint32_t kWindowsVersionAccess = 0x20019;

const char kDeviceKey[] = "SOFTWARE\\WOW6432Node\\Quillfen\\QFSecurityService";
const char kProxyKey[] = "SOFTWARE\\Quillfen\\QFSecurityService";
const char kWindowsVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The last non-empty device id read in this process. Built on the first call (once, also when
// threads make that call together) and released at exit; the lock keeps every copy whole.
struct DeviceIdCache {
    std::mutex lock;
    std::string deviceId;
};

DeviceIdCache& TheDeviceIdCache()
{
    static DeviceIdCache cache;
    return cache;
}

}  // namespace

namespace UtilEnvironment {

std::string GetAgentGuid()
{
    DeviceIdCache& cache = TheDeviceIdCache();
    std::string deviceId;
    if (!UtilRegistry::GetString(HKEY_LOCAL_MACHINE, kDeviceKey, kSecurityServiceAccess, "xdr_device_id",
                                 deviceId)) {
        VLOG_ERROR("UtilEnvironment::GetAgentGuid", "Get device id failed");
    } else if (deviceId.empty()) {
        VLOG_ERROR("UtilEnvironment::GetAgentGuid", "Get device id failed, the device id is empty");
    } else {
        std::lock_guard<std::mutex> guard(cache.lock);
        cache.deviceId = deviceId;
    }
    std::lock_guard<std::mutex> guard(cache.lock);
    return cache.deviceId;
}

std::int64_t GetCurrentTimestamp()
{
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
}

bool GetProxySettings(std::string& proxyServer, std::string& bypassList)
{
    // The reader writes its output only on success, so a failure leaves what was not read untouched.
    if (!UtilRegistry::GetString(HKEY_LOCAL_MACHINE, kProxyKey, kSecurityServiceAccess, "proxy_server",
                                 proxyServer)) {
        return false;
    }
    if (!UtilRegistry::GetString(HKEY_LOCAL_MACHINE, kProxyKey, kSecurityServiceAccess, "proxy_bypass",
                                 bypassList)) {
        return false;
    }
    std::replace(bypassList.begin(), bypassList.end(), ';', ',');
    return true;
}

std::string GetVersionString()
{
    static const char kFormat[] = "%s.%s.%s";
    static const char kMajorMinor[] = "1.0";
    static const char kRevision[] = "0";
    static const char kBuild[] = "1197";

    const int size = std::snprintf(nullptr, 0, kFormat, kMajorMinor, kRevision, kBuild) + 1;
    if (size < 1) throw std::runtime_error("Error during formatting.");
    const auto buffer = std::make_unique<char[]>(static_cast<size_t>(size));
    std::snprintf(buffer.get(), static_cast<size_t>(size), kFormat, kMajorMinor, kRevision, kBuild);
    return std::string(buffer.get(), buffer.get() + size - 1);
}

std::string GetWindowsProductName()
{
    std::string productName;
    if (!UtilRegistry::GetString(HKEY_LOCAL_MACHINE, kWindowsVersionKey, kWindowsVersionAccess, "ProductName",
                                 productName)) {
        return std::string();
    }
    return UtilString::ToLower(productName);
}

std::int32_t GetWindowsReleaseId()
{
    std::string releaseId;
    if (!UtilRegistry::GetString(HKEY_LOCAL_MACHINE, kWindowsVersionKey, kWindowsVersionAccess, "ReleaseId",
                                 releaseId)) {
        return 0;
    }
    return std::atoi(releaseId.c_str());
}

}  // namespace UtilEnvironment
