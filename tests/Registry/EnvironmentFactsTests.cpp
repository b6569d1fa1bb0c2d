// Environment facts against the real HKLM of the test prefix. The sibling security service's values
// are written where the 32-bit registry view finds them (SOFTWARE\WOW6432Node\...) and removed
// afterwards; the Windows version values are saved and put back.

#include "Utilities/Environment/DeviceIdCache.h"
#include "Utilities/Environment/Environment.h"
#include "Utilities/Registry/Registry.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using VellumirTest::Describe;
using VellumirTest::ExpectedRecord;
using VellumirTest::LogCapture;
using VellumirTest::RecordsAre;

namespace {

const char kServiceKey32[] = "SOFTWARE\\WOW6432Node\\Quillfen\\QFSecurityService";
const char kMakerKey32[] = "SOFTWARE\\WOW6432Node\\Quillfen";
const char kServiceKeyAsRead[] = "SOFTWARE\\Quillfen\\QFSecurityService";
const char kMakerKey64[] = "SOFTWARE\\Quillfen";
const char kVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

void RemoveServiceKeys()
{
    ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, kServiceKey32);
    ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, kMakerKey32);  // only when nothing else lives there
    ::RegDeleteKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillfen\\QFSecurityService", KEY_WOW64_64KEY, 0);
    ::RegDeleteKeyExA(HKEY_LOCAL_MACHINE, kMakerKey64, KEY_WOW64_64KEY, 0);
}

void SetServiceValue(const char* name, const std::string& text)
{
    ASSERT_TRUE(UtilRegistry::CreateString(HKEY_LOCAL_MACHINE, kServiceKey32, name, text));
}

void SetServiceBytes(const char* name, const std::vector<uint8_t>& bytes)
{
    ASSERT_EQ(::RegSetKeyValueA(HKEY_LOCAL_MACHINE, kServiceKey32, name, REG_SZ, bytes.empty() ? nullptr : bytes.data(),
                                static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
}

void DeleteServiceValue(const char* name) { ::RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, kServiceKey32, name); }

class ServiceValuesTest : public ::testing::Test {
protected:
    void SetUp() override { RemoveServiceKeys(); }
    void TearDown() override { RemoveServiceKeys(); }
};

// The two records of a failed device-id read: the reader's warning, then the error of GetAgentGuid.
std::vector<ExpectedRecord> FailedDeviceIdRead(const std::string& warning)
{
    return {{spdlog::level::warn, "UtilRegistry::GetString", warning},
            {spdlog::level::err, "UtilEnvironment::GetAgentGuid", "Get device id failed",
             "Utilities/Environment/Environment.cpp"}};
}

// Runs in a fresh process, where no device id has been read yet; exits 0 when every call gave the
// empty text with its two records, else prints what it saw and exits 1.
[[noreturn]] void ExitWithTheFirstCallsResults()
{
    const std::string missingKey = std::string("Open registry key failed, 2, subkey=") + kServiceKey32;
    bool asExpected = true;
    for (int call = 0; call < 2; ++call) {
        LogCapture log;
        const std::string id = UtilEnvironment::GetAgentGuid();
        const ::testing::AssertionResult records = RecordsAre(log, FailedDeviceIdRead(missingKey));
        if (!id.empty() || !records) {
            std::fprintf(stderr, "call %d gave '%s' with %s\n", call, id.c_str(), records.message());
            asExpected = false;
        }
    }
    std::fflush(stderr);
    std::exit(asExpected ? 0 : 1);
}

// The cache lives as long as the process, so the calls before any good read are made in a child of
// this program (a death-test process) whatever ran before them here.
TEST_F(ServiceValuesTest, DeviceIdIsEmptyUntilAGoodIdIsRead)
{
    EXPECT_EXIT(ExitWithTheFirstCallsResults(), ::testing::ExitedWithCode(0), "");
}

// Holds in any run order: the test puts its own good id in the cache first.
TEST_F(ServiceValuesTest, DeviceIdCacheKeepsTheLastGoodId)
{
    SetServiceValue("xdr_device_id", "0f8fad5b-d9cb-469f-a165-70867728950e");
    {
        LogCapture log;
        EXPECT_EQ(UtilEnvironment::GetAgentGuid(), "0f8fad5b-d9cb-469f-a165-70867728950e");
        EXPECT_TRUE(log.Records().empty()) << Describe(log.Records());
    }
    SetServiceBytes("xdr_device_id", {0});  // only the terminating NUL
    {
        LogCapture log;
        EXPECT_EQ(UtilEnvironment::GetAgentGuid(), "0f8fad5b-d9cb-469f-a165-70867728950e");
        ASSERT_EQ(log.Records().size(), 1u) << Describe(log.Records());
        EXPECT_TRUE(log.Has(spdlog::level::err, "UtilEnvironment::GetAgentGuid",
                            "Get device id failed, the device id is empty"));
    }
    SetServiceBytes("xdr_device_id", {});  // no data at all: the read itself fails
    {
        LogCapture log;
        EXPECT_EQ(UtilEnvironment::GetAgentGuid(), "0f8fad5b-d9cb-469f-a165-70867728950e");
        EXPECT_TRUE(RecordsAre(log, FailedDeviceIdRead("Query registry name failed, 0, name=xdr_device_id, size=0")));
    }
    DeleteServiceValue("xdr_device_id");
    {
        LogCapture log;
        EXPECT_EQ(UtilEnvironment::GetAgentGuid(), "0f8fad5b-d9cb-469f-a165-70867728950e");
        EXPECT_TRUE(RecordsAre(log, FailedDeviceIdRead("Query registry name failed, 2, name=xdr_device_id, size=260")));
    }
    RemoveServiceKeys();
    {
        LogCapture log;
        EXPECT_EQ(UtilEnvironment::GetAgentGuid(), "0f8fad5b-d9cb-469f-a165-70867728950e");
        EXPECT_TRUE(
            RecordsAre(log, FailedDeviceIdRead(std::string("Open registry key failed, 2, subkey=") + kServiceKey32)));
    }
    SetServiceValue("xdr_device_id", "second-id");
    EXPECT_EQ(UtilEnvironment::GetAgentGuid(), "second-id");
}

TEST_F(ServiceValuesTest, DeviceIdCopiesStayWholeWhileItChanges)
{
    const std::string first(200, 'a');
    const std::string second(150, 'b');

    // The cache itself, replaced and copied in tight loops: a registry read takes far longer than a
    // copy, so through GetAgentGuid alone two threads seldom meet inside the cache.
    {
        UtilEnvironment::detail::DeviceIdCache cache;
        cache.Replace(first);
        std::atomic<int> writersLeft{2};
        std::atomic<int> torn{0};
        std::vector<std::thread> threads;
        for (int w = 0; w < 2; ++w) {
            threads.emplace_back([&, w] {
                for (int i = 0; i < 100000; ++i) cache.Replace((i + w) % 2 ? first : second);
                --writersLeft;
            });
        }
        for (int r = 0; r < 4; ++r) {
            threads.emplace_back([&] {
                while (writersLeft > 0) {
                    const std::string id = cache.Copy();
                    if (id != first && id != second) ++torn;
                }
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(torn.load(), 0);
    }

    // And through GetAgentGuid, which shares one such cache among its callers.
    SetServiceValue("xdr_device_id", first);
    ASSERT_EQ(UtilEnvironment::GetAgentGuid(), first);

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            UtilRegistry::CreateString(HKEY_LOCAL_MACHINE, kServiceKey32, "xdr_device_id", i % 2 ? first : second);
        }
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                const std::string id = UtilEnvironment::GetAgentGuid();
                if (id != first && id != second) ++torn;
            }
        });
    }
    writer.join();
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST_F(ServiceValuesTest, ProxySettingsReplaceSemicolonsInTheBypassList)
{
    SetServiceValue("proxy_server", "proxy.example:8080");
    struct Case {
        const char* stored;
        const char* read;
    } cases[] = {
        {"a;b;c", "a,b,c"},
        {";;", ",,"},
        {"*.local,10.*", "*.local,10.*"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SetServiceValue("proxy_bypass", c.stored);
        LogCapture log;
        std::string server, bypass;
        EXPECT_TRUE(UtilEnvironment::GetProxySettings(server, bypass)) << c.stored;
        EXPECT_EQ(server, "proxy.example:8080");
        EXPECT_EQ(bypass, c.read);
        EXPECT_TRUE(log.Records().empty()) << Describe(log.Records());
    }
}

TEST_F(ServiceValuesTest, ProxySettingsFailWithWhatWasReadSoFar)
{
    {
        LogCapture log;  // no key at all
        std::string server = "server untouched", bypass = "bypass untouched";
        EXPECT_FALSE(UtilEnvironment::GetProxySettings(server, bypass));
        EXPECT_EQ(server, "server untouched");
        EXPECT_EQ(bypass, "bypass untouched");
        ASSERT_EQ(log.Records().size(), 1u) << Describe(log.Records());
        EXPECT_TRUE(log.Has(spdlog::level::warn, "UtilRegistry::GetString",
                            std::string("Open registry key failed, 2, subkey=") + kServiceKeyAsRead));
    }
    SetServiceValue("proxy_server", "proxy.example:8080");
    {
        LogCapture log;  // no bypass list
        std::string server = "server untouched", bypass = "bypass untouched";
        EXPECT_FALSE(UtilEnvironment::GetProxySettings(server, bypass));
        EXPECT_EQ(server, "proxy.example:8080");
        EXPECT_EQ(bypass, "bypass untouched");
        ASSERT_EQ(log.Records().size(), 1u) << Describe(log.Records());
        EXPECT_TRUE(log.Has(spdlog::level::warn, "UtilRegistry::GetString",
                            "Query registry name failed, 2, name=proxy_bypass, size=260"));
    }
}

TEST_F(ServiceValuesTest, ProxySettingsAreReadInThe32BitView)
{
    // Values only in the 64-bit view's key are not the sibling service's.
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServiceKeyAsRead, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                                nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char value[] = "x";
    ::RegSetValueExA(key, "proxy_server", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof(value));
    ::RegSetValueExA(key, "proxy_bypass", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof(value));
    ::RegCloseKey(key);

    std::string server, bypass;
    EXPECT_FALSE(UtilEnvironment::GetProxySettings(server, bypass));
    EXPECT_EQ(server, "");
}

TEST(EnvironmentFacts, VersionStringIsConstant)
{
    EXPECT_EQ(UtilEnvironment::GetVersionString(), "1.0.0.1197");
    EXPECT_EQ(UtilEnvironment::GetVersionString(), "1.0.0.1197");
}

int64_t UnixMillisecondsNow()
{
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const int64_t ticks = (static_cast<int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return (ticks - 116444736000000000LL) / 10000;  // 100 ns ticks since 1601 -> ms since 1970
}

TEST(EnvironmentFacts, TimestampIsUnixMillisecondsNow)
{
    const auto unixMilliseconds = UnixMillisecondsNow;
    const int64_t before = unixMilliseconds();
    const int64_t timestamp = UtilEnvironment::GetCurrentTimestamp();
    const int64_t after = unixMilliseconds();
    // The two clocks may differ by their resolution; a second either way still catches a wrong
    // unit or epoch.
    EXPECT_GE(timestamp, before - 1000);
    EXPECT_LE(timestamp, after + 1000);
}

TEST(EnvironmentFacts, TimestampCountsWholeMillisecondsNotSeconds)
{
    // Taken well inside a second, so a count of whole seconds times 1000 lies 200 ms or more below
    // the reference clock; the two clocks differ by far less than that.
    int64_t before = UnixMillisecondsNow();
    for (int wait = 0; wait < 100 && (before % 1000 < 200 || before % 1000 > 700); ++wait) {
        ::Sleep(20);
        before = UnixMillisecondsNow();
    }
    ASSERT_TRUE(before % 1000 >= 200 && before % 1000 <= 700) << before;
    const int64_t timestamp = UtilEnvironment::GetCurrentTimestamp();
    const int64_t after = UnixMillisecondsNow();
    EXPECT_GE(timestamp, before - 50);
    EXPECT_LE(timestamp, after + 50);
}

// Saves one value of the Windows version key and puts it back (or removes it) afterwards.
class SavedVersionValue {
public:
    explicit SavedVersionValue(const char* name) : _name(name)
    {
        DWORD size = 0;
        if (::RegGetValueA(HKEY_LOCAL_MACHINE, kVersionKey, name, RRF_RT_ANY | RRF_NOEXPAND, &_type, nullptr, &size) ==
            ERROR_SUCCESS) {
            std::vector<uint8_t> data(size);
            if (::RegGetValueA(HKEY_LOCAL_MACHINE, kVersionKey, name, RRF_RT_ANY | RRF_NOEXPAND, &_type,
                               data.empty() ? nullptr : data.data(), &size) == ERROR_SUCCESS) {
                data.resize(size);
                _data = data;
            }
        }
    }
    ~SavedVersionValue()
    {
        if (_data) {
            ::RegSetKeyValueA(HKEY_LOCAL_MACHINE, kVersionKey, _name, _type, _data->empty() ? nullptr : _data->data(),
                              static_cast<DWORD>(_data->size()));
        } else {
            ::RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, kVersionKey, _name);
        }
    }
    void Set(const std::string& text) const
    {
        ASSERT_TRUE(UtilRegistry::CreateString(HKEY_LOCAL_MACHINE, kVersionKey, _name, text));
    }
    void Remove() const { ::RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, kVersionKey, _name); }

private:
    const char* _name;
    DWORD _type = 0;
    std::optional<std::vector<uint8_t>> _data;
};

TEST(EnvironmentFacts, ProductNameIsLowerCased)
{
    SavedVersionValue saved("ProductName");
    saved.Set("Windows 10 Pro N-Edition \xC4");  // bytes outside A-Z stay as they are
    EXPECT_EQ(UtilEnvironment::GetWindowsProductName(), "windows 10 pro n-edition \xC4");

    saved.Remove();
    LogCapture log;
    EXPECT_EQ(UtilEnvironment::GetWindowsProductName(), "");
    ASSERT_EQ(log.Records().size(), 1u) << Describe(log.Records());
    EXPECT_TRUE(log.Has(spdlog::level::warn, "UtilRegistry::GetString",
                        "Query registry name failed, 2, name=ProductName, size=260"));
}

TEST(EnvironmentFacts, ReleaseIdIsTheLeadingNumber)
{
    SavedVersionValue saved("ReleaseId");
    struct Case {
        const char* stored;
        int32_t id;
    } cases[] = {
        {"2009", 2009}, {"1903", 1903}, {"  42abc", 42}, {"-7", -7}, {"+12", 12}, {"abc2009", 0}, {"", 0},
    };
    for (const Case& c : cases) {
        saved.Set(c.stored);
        EXPECT_EQ(UtilEnvironment::GetWindowsReleaseId(), c.id) << c.stored;
    }
    saved.Remove();
    LogCapture log;
    EXPECT_EQ(UtilEnvironment::GetWindowsReleaseId(), 0);
    ASSERT_EQ(log.Records().size(), 1u) << Describe(log.Records());
    EXPECT_TRUE(log.Has(spdlog::level::warn, "UtilRegistry::GetString",
                        "Query registry name failed, 2, name=ReleaseId, size=260"));
}

}  // namespace
