// Registry values and key listing against the real registry of the test prefix. Everything is
// written under HKCU\Software\VellumirTests\Registry, which each test removes before and after.

#include "Utilities/Registry/Registry.h"

#include "Bytes.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

using VellumirTest::Bytes;
using VellumirTest::Describe;
using VellumirTest::LogCapture;
using VellumirTest::WideBytes;

namespace {

// This narrow key and the wide one below must name the same key. Tests mix narrow and wide calls,
// and SetUp and TearDown delete only the narrow one, so a difference would leave values behind and
// make reads miss what was written.
const char kBaseKey[] = "Software\\VellumirTests\\Registry";
const wchar_t kBaseKeyW[] = L"Software\\VellumirTests\\Registry";
// The access mask passed to the readers under test as a plain integer. The helpers that open keys
// themselves use KEY_READ instead.
constexpr uint32_t kKeyRead = 0x20019;

// Each test pairs one side under test with one platform call: what UtilRegistry writes is read
// back by ReadRaw, and what SetRaw or SetRawA stores is read by GetString or Query. An error
// shared by writer and reader therefore cannot cancel itself out. The helpers are static because
// the only state is the registry key, which all tests of the fixture share, so two runs at the
// same time under one user would delete each other's data.
class RegistryTest : public ::testing::Test {
protected:
    // The result is ignored because the key is normally absent here. The deletion matters when an
    // earlier run ended before its TearDown, as leftover values would change the listings and
    // counts the tests compare.
    void SetUp() override { ::RegDeleteTreeA(HKEY_CURRENT_USER, kBaseKey); }
    void TearDown() override { ::RegDeleteTreeA(HKEY_CURRENT_USER, kBaseKey); }

    // The inner parentheses make the first sum a std::string; without them two character pointers
    // would be added, which does not compile. Key("a\\b") gives the base key followed by \a\b, and
    // an empty argument gives the base key alone.
    static std::string Key(const std::string& sub = "") { return sub.empty() ? kBaseKey : kBaseKey + ("\\" + sub); }
    static std::wstring KeyW(const std::wstring& sub = L"")
    {
        return sub.empty() ? kBaseKeyW : kBaseKeyW + (L"\\" + sub);
    }

    // Stores raw bytes of any type, bypassing the writers under test.
    static void SetRaw(const std::wstring& sub, const wchar_t* name, DWORD type, const std::vector<uint8_t>& data)
    {
        HKEY key = nullptr;
        // The create call also makes missing parent keys, so sub may be several levels deep. A
        // failed ASSERT returns from this helper only, not from the test that called it, and it
        // needs the helper to return void.
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, KeyW(sub).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                    nullptr),
                  ERROR_SUCCESS);
        // The status is kept and checked after the key is closed, because a failing ASSERT returns
        // at once and would leave the handle open. The size counts bytes, not UTF-16 units, and an
        // empty vector is stored as a value with no data.
        const LONG status =
            ::RegSetValueExW(key, name, 0, type, data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size()));
        ::RegCloseKey(key);
        ASSERT_EQ(status, ERROR_SUCCESS);
    }

    // Stores raw bytes through the narrow call, which converts string types to UTF-16 as it stores.
    static void SetRawA(const char* name, DWORD type, const std::vector<uint8_t>& data)
    {
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExA(HKEY_CURRENT_USER, kBaseKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // For REG_BINARY the bytes are stored as given, so tests that need an exact byte sequence
        // choose that type. As in SetRaw, the handle is closed before the status is checked.
        const LONG status =
            ::RegSetValueExA(key, name, 0, type, data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size()));
        ::RegCloseKey(key);
        ASSERT_EQ(status, ERROR_SUCCESS);
    }

    // The stored type and bytes of a value, read without the code under test.
    static bool ReadRaw(const std::string& sub, const char* name, DWORD& type, std::vector<uint8_t>& data)
    {
        DWORD size = 0;
        // The first call passes no buffer and only learns the size; the second fetches the data.
        // RRF_NOEXPAND keeps a REG_EXPAND_SZ value as it was stored instead of replacing its
        // variables.
        if (::RegGetValueA(HKEY_CURRENT_USER, Key(sub).c_str(), name, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr,
                           &size) != ERROR_SUCCESS) {
            return false;
        }
        data.resize(size);
        return ::RegGetValueA(HKEY_CURRENT_USER, Key(sub).c_str(), name, RRF_RT_ANY | RRF_NOEXPAND, &type,
                              data.empty() ? nullptr : data.data(), &size) == ERROR_SUCCESS;
    }

    static bool KeyExists(const std::string& sub)
    {
        HKEY key = nullptr;
        // Failure to open for whatever reason counts as absence, so false does not prove by itself
        // that the key is gone.
        if (::RegOpenKeyExA(HKEY_CURRENT_USER, Key(sub).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        ::RegCloseKey(key);
        return true;
    }
};

// ---- single values ----

TEST_F(RegistryTest, StringsRoundTripWithTheWritersNulAsTheReadersDroppedByte)
{
    LogCapture log;
    // The last text is the longest that GetString can return: 259 characters and the NUL make 260
    // bytes. All four go to the same value name, so each pass also shows that a write replaces the
    // earlier text.
    const std::string texts[] = {"", "abc", "with blanks and \\ backslash", std::string(259, 'x')};
    for (const std::string& text : texts) {
        ASSERT_TRUE(UtilRegistry::CreateString(HKEY_CURRENT_USER, Key("a\\b"), "Name", text));
        DWORD type = 0;
        std::vector<uint8_t> stored;
        ASSERT_TRUE(ReadRaw("a\\b", "Name", type, stored));
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        // The stored bytes are the text and exactly one NUL, so "abc" is expected as 61 62 63 00.
        std::vector<uint8_t> expected(text.begin(), text.end());
        expected.push_back(0);
        EXPECT_EQ(stored, expected) << text;

        // A text that differs from all four expected ones proves that GetString assigned its
        // result, which matters most for the empty string.
        std::string read = "untouched";
        EXPECT_TRUE(UtilRegistry::GetString(HKEY_CURRENT_USER, Key("a\\b"), kKeyRead, "Name", read));
        EXPECT_EQ(read, text);
    }
    EXPECT_TRUE(log.Records().empty()) << Describe(log.Records());
}

TEST_F(RegistryTest, CreateValueStoresFourLittleEndianBytes)
{
    LogCapture log;
    // The two numbers check different things: 1 shows the byte order, with the low byte first, and
    // 0xFFFFFFFF shows that all 32 bits survive.
    ASSERT_TRUE(UtilRegistry::CreateValue(HKEY_CURRENT_USER, Key(), "One", 1));
    ASSERT_TRUE(UtilRegistry::CreateValue(HKEY_CURRENT_USER, Key(), "Max", 0xFFFFFFFFu));
    DWORD type = 0;
    std::vector<uint8_t> stored;
    ASSERT_TRUE(ReadRaw("", "One", type, stored));
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(stored, Bytes({0x01, 0x00, 0x00, 0x00}));
    ASSERT_TRUE(ReadRaw("", "Max", type, stored));
    EXPECT_EQ(stored, Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(log.Records().empty()) << Describe(log.Records());
}

TEST_F(RegistryTest, GetStringReadsAtMost260BytesAndLeavesTheTextOnFailure)
{
    // These two values sit on either side of the limit: 259 characters and a NUL are 260 bytes and
    // fit, while 260 characters and a NUL are 261 and do not.
    ASSERT_TRUE(UtilRegistry::CreateString(HKEY_CURRENT_USER, Key(), "Fits", std::string(259, 'f')));
    ASSERT_TRUE(UtilRegistry::CreateString(HKEY_CURRENT_USER, Key(), "Long", std::string(260, 'l')));

    // The capture starts after the writes, so the single record expected below can only come from
    // the reads.
    LogCapture log;
    std::string text;
    EXPECT_TRUE(UtilRegistry::GetString(HKEY_CURRENT_USER, Key(), kKeyRead, "Fits", text));
    EXPECT_EQ(text, std::string(259, 'f'));

    // Text is reset because the successful read above filled it; without this the check could not
    // tell whether the failing call had written to it.
    text = "untouched";
    EXPECT_FALSE(UtilRegistry::GetString(HKEY_CURRENT_USER, Key(), kKeyRead, "Long", text));
    EXPECT_EQ(text, "untouched");
    ASSERT_EQ(log.Records().size(), 1u) << Describe(log.Records());
    // 234 is ERROR_MORE_DATA; the size is what the value needs.
    EXPECT_TRUE(
        log.Has(spdlog::level::warn, "UtilRegistry::GetString", "Query registry name failed, 234, name=Long, size=261"))
        << Describe(log.Records());
}

// GetString takes the byte count that the query returns, less one, whatever the value's type. It
// does not look for a NUL, so the result depends on the count alone.
TEST_F(RegistryTest, GetStringDropsTheLastByteWhateverItIs)
{
    SetRawA("OnlyNul", REG_SZ, Bytes({0}));
    // REG_BINARY reaches the reader without conversion or an added terminator, so three bytes go
    // in and only "ab" comes out.
    SetRawA("Unterminated", REG_BINARY, Bytes({'a', 'b', 'c'}));
    // A string stored without its NUL: Wine's narrow read appends the terminator and counts it, so
    // the whole text comes back there (the bytes of the REG_BINARY case show the reader's own rule).
    SetRaw(L"", L"UnterminatedString", REG_SZ, WideBytes(L"abc"));
    // Four bytes less one leave a, NUL, b. This shows that a NUL inside the data does not end the
    // text.
    SetRawA("InnerNul", REG_BINARY, Bytes({'a', 0, 'b', 0}));
    // The number is stored low byte first as 61 62 63 44, so dropping the last byte removes the D
    // and leaves "abc".
    ASSERT_TRUE(UtilRegistry::CreateValue(HKEY_CURRENT_USER, Key(), "Number", 0x44636261u));  // a b c D

    struct Case {
        const char* name;
        // This has to be a std::string built with an explicit length, because a plain character
        // pointer would cut the InnerNul expectation to "a".
        std::string text;
    } cases[] = {
        {"OnlyNul", ""},   {"Unterminated", "ab"}, {"UnterminatedString", "abc"}, {"InnerNul", std::string("a\0b", 3)},
        {"Number", "abc"},  // the fourth byte is taken for a terminator
    };
    LogCapture log;
    for (const Case& c : cases) {
        std::string text = "untouched";
        EXPECT_TRUE(UtilRegistry::GetString(HKEY_CURRENT_USER, Key(), kKeyRead, c.name, text)) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
    EXPECT_TRUE(log.Records().empty()) << Describe(log.Records());
}

TEST_F(RegistryTest, GetStringFailuresAreWarnings)
{
    // A value with no data is queried successfully, which is why its message carries status 0.
    // GetString still refuses it, since there is no last byte to drop.
    SetRawA("NoData", REG_SZ, {});
    // The three cases fail at different steps. NoData passes the query but has size 0, Missing
    // fails the query with 2 (file not found) and still reports the 260 bytes offered, and the
    // missing key fails at the open, before a value name matters.
    struct Case {
        std::string key;
        const char* name;
        const char* message;
    } cases[] = {
        {Key(), "NoData", "Query registry name failed, 0, name=NoData, size=0"},
        {Key(), "Missing", "Query registry name failed, 2, name=Missing, size=260"},
        {Key("Missing"), "Any", "Open registry key failed, 2, subkey=Software\\VellumirTests\\Registry\\Missing"},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps the count at exactly one record and stops a message
        // from an earlier case from satisfying the check.
        LogCapture log;
        std::string text = "untouched";
        EXPECT_FALSE(UtilRegistry::GetString(HKEY_CURRENT_USER, c.key, kKeyRead, c.name, text)) << c.name;
        EXPECT_EQ(text, "untouched");
        ASSERT_EQ(log.Records().size(), 1u) << Describe(log.Records());
        EXPECT_TRUE(log.Has(spdlog::level::warn, "UtilRegistry::GetString", c.message)) << Describe(log.Records());
    }
}

TEST_F(RegistryTest, WriterFailuresNameTheWriter)
{
    // A handle value that is not an open key makes the key creation itself fail with 6, invalid
    // handle, so the writers never get as far as setting a value.
    const HKEY bogusRoot = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234));
    const std::string longName(20000, 'n');  // beyond the registry's limit for value names
    {
        LogCapture log;
        EXPECT_FALSE(UtilRegistry::CreateString(bogusRoot, Key(), "Name", "text"));
        EXPECT_FALSE(UtilRegistry::CreateValue(bogusRoot, Key(), "Name", 7));
        // Both writers give the same message text, so only the function name in the record tells
        // which one failed.
        const std::string message = "Create registry key failed, 6, key=" + Key();
        EXPECT_TRUE(log.Has(spdlog::level::err, "UtilRegistry::CreateString", message)) << Describe(log.Records());
        EXPECT_TRUE(log.Has(spdlog::level::err, "UtilRegistry::CreateValue", message)) << Describe(log.Records());
        EXPECT_EQ(log.Records().size(), 2u);
    }
    {
        LogCapture log;
        // Here the key can be created and the failure comes one step later, when the over-long
        // name is refused with 87, invalid parameter. Together with the block above, this covers
        // both failing steps of each writer.
        EXPECT_FALSE(UtilRegistry::CreateString(HKEY_CURRENT_USER, Key(), longName, "text"));
        EXPECT_FALSE(UtilRegistry::CreateValue(HKEY_CURRENT_USER, Key(), longName, 7));
        const std::string message = "Set registry value failed, 87, valueName=" + longName;
        EXPECT_TRUE(log.Has(spdlog::level::err, "UtilRegistry::CreateString", message));
        EXPECT_TRUE(log.Has(spdlog::level::err, "UtilRegistry::CreateValue", message));
        EXPECT_EQ(log.Records().size(), 2u);
    }
}

TEST_F(RegistryTest, DeleteKeyRemovesOnlyALeafKey)
{
    // Creating the value makes both Parent and Child, so Parent has a subkey and Child is a leaf
    // holding one value.
    ASSERT_TRUE(UtilRegistry::CreateString(HKEY_CURRENT_USER, Key("Parent\\Child"), "v", "x"));

    LogCapture log;
    // A key that still has a subkey is refused with 5, access denied, and nothing below it is
    // touched. A missing key is also a failure, with 2, and does not count as already deleted.
    EXPECT_FALSE(UtilRegistry::DeleteKey(HKEY_CURRENT_USER, Key("Parent")));
    EXPECT_TRUE(KeyExists("Parent\\Child"));
    EXPECT_FALSE(UtilRegistry::DeleteKey(HKEY_CURRENT_USER, Key("Missing")));
    EXPECT_TRUE(
        log.Has(spdlog::level::err, "UtilRegistry::DeleteKey", "Delete registry key failed, 5, key=" + Key("Parent")))
        << Describe(log.Records());
    EXPECT_TRUE(
        log.Has(spdlog::level::err, "UtilRegistry::DeleteKey", "Delete registry key failed, 2, key=" + Key("Missing")))
        << Describe(log.Records());
    EXPECT_EQ(log.Records().size(), 2u);

    log.Clear();
    // The order matters: removing Child turns Parent into a leaf, so the same call that failed
    // above now succeeds. Child still holds its value v, which shows that values do not prevent
    // deletion.
    EXPECT_TRUE(UtilRegistry::DeleteKey(HKEY_CURRENT_USER, Key("Parent\\Child")));
    EXPECT_FALSE(KeyExists("Parent\\Child"));
    EXPECT_TRUE(UtilRegistry::DeleteKey(HKEY_CURRENT_USER, Key("Parent")));
    EXPECT_FALSE(KeyExists("Parent"));
    EXPECT_TRUE(log.Records().empty()) << Describe(log.Records());
}

// ---- the value record ----

TEST(RegistryValueFormat, EveryTypeRendersAsTheListingShowsIt)
{
    // The explicit length keeps the trailing NUL, which the constructor taking only a literal
    // would stop at. The result is 4 units, or 8 bytes.
    const std::vector<uint8_t> abcNul = WideBytes(std::wstring(L"abc\0", 4));
    const std::vector<uint8_t> multi = WideBytes(std::wstring(L"a\0bc\0\0", 6));
    // String types lose their last unit, with an odd size rounded up: 7 bytes count as 4 units and
    // give "abc", and 1 byte counts as one unit and gives nothing. REG_MULTI_SZ rounds down
    // instead, so 3 bytes are one unit and give nothing, while 4 bytes give "a". Its remaining
    // NULs are shown as a backslash and a zero.
    struct Case {
        // Types without a text form give an empty string, and so does REG_DWORD_BIG_ENDIAN,
        // although the constructor has a name for it.
        uint32_t type;
        std::vector<uint8_t> data;
        // The size in bytes is separate from the vector's length, because the data may lie in a
        // larger buffer. Only this many bytes count: two bytes 01 AB with size 1 give "01". A
        // number shorter than its type is filled up with zeros, so 34 12 gives 0x1234, while one
        // longer than its type gives 0x0.
        uint32_t size;
        const wchar_t* text;
    } cases[] = {
        {REG_SZ, abcNul, 8, L"abc"},
        {REG_SZ, abcNul, 6, L"ab"},  // stored without its NUL: the last unit goes
        {REG_SZ, abcNul, 7, L"abc"},
        {REG_SZ, abcNul, 1, L""},
        {REG_SZ, {}, 0, L""},
        {REG_NONE, abcNul, 8, L"abc"},
        {REG_EXPAND_SZ, WideBytes(std::wstring(L"%WINDIR%\0", 9)), 18, L"%WINDIR%"},  // not expanded
        {REG_LINK, abcNul, 8, L"abc"},
        {REG_BINARY, Bytes({0x01, 0xAB, 0x00, 0x10}), 4, L"01ab0010"},
        {REG_BINARY, Bytes({0x01, 0xAB}), 1, L"01"},
        {REG_BINARY, {}, 0, L""},
        {REG_DWORD, Bytes({1, 0, 0, 0}), 4, L"0x1"},
        {REG_DWORD, Bytes({0, 0, 0, 0}), 4, L"0x0"},
        {REG_DWORD, Bytes({0xFF, 0xFF, 0xFF, 0xFF}), 4, L"0xffffffff"},
        {REG_DWORD, Bytes({0x34, 0x12}), 2, L"0x1234"},
        {REG_DWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 8}), 8, L"0x0"},  // too long to be a DWORD
        {REG_QWORD, Bytes({0, 0, 0, 0, 1, 0, 0, 0}), 8, L"0x100000000"},
        {REG_QWORD, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 8, L"0xffffffffffffffff"},
        {REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9}), 9, L"0x0"},
        {REG_MULTI_SZ, multi, 12, L"a\\0bc\\0"},
        {REG_MULTI_SZ, multi, 2, L""},
        {REG_MULTI_SZ, multi, 3, L""},
        {REG_MULTI_SZ, multi, 4, L"a"},
        {REG_DWORD_BIG_ENDIAN, Bytes({0, 0, 0, 1}), 4, L""},
        {8, abcNul, 8, L""},
        {9, abcNul, 8, L""},
        {10, abcNul, 8, L""},
        {12, abcNul, 8, L""},
        {0xFFFFFFFFu, abcNul, 8, L""},
    };
    for (const Case& c : cases) {
        // The type and size are printed because many rows share the same data and differ only in
        // these two.
        EXPECT_EQ(RegistryValue::FormatValueData(c.type, c.data, c.size), c.text)
            << "type " << c.type << ", size " << c.size;
    }
}

TEST(RegistryValueFormat, ConstructorNamesTheType)
{
    struct Case {
        uint32_t type;
        const wchar_t* name;
    } cases[] = {
        {0, L"REG_NONE"},
        {1, L"REG_SZ"},
        {2, L"REG_EXPAND_SZ"},
        {3, L"REG_BINARY"},
        {4, L"REG_DWORD"},
        {5, L"REG_DWORD_BIG_ENDIAN"},
        {6, L"REG_LINK"},
        {7, L"REG_MULTI_SZ"},
        {8, L""},
        {9, L""},
        {10, L""},
        {11, L"REG_QWORD"},
        {12, L""},
        {0x7FFFFFFF, L""},
    };
    // The same four bytes serve every type, so the rows differ only in the type number.
    const std::vector<uint8_t> one = Bytes({1, 0, 0, 0});
    for (const Case& c : cases) {
        const RegistryValue value(L"name", c.type, one, 4);
        EXPECT_EQ(value.name, L"name");
        // The record keeps the type as its name, so the number of an unnamed type cannot be
        // recovered from it.
        EXPECT_EQ(value.type, c.name) << c.type;
        // Comparing with FormatValueData ties the constructor to the renderer tested above, so the
        // expected texts need not be repeated here.
        EXPECT_EQ(value.data, RegistryValue::FormatValueData(c.type, one, 4)) << c.type;
    }
}

// ---- the key listing ----

TEST_F(RegistryTest, QueryListsSubkeysAndValuesInTheRegistrysOrder)
{
    ASSERT_TRUE(UtilRegistry::CreateString(HKEY_CURRENT_USER, Key("Listed\\beta"), "x", "1"));
    // Deeper lies two levels below the listed key and must not appear, as the listing holds direct
    // subkeys only.
    ASSERT_TRUE(UtilRegistry::CreateString(HKEY_CURRENT_USER, Key("Listed\\Alpha\\Deeper"), "x", "1"));
    ASSERT_TRUE(UtilRegistry::CreateString(HKEY_CURRENT_USER, Key("Listed\\gamma"), "x", "1"));
    // An empty name addresses the key's unnamed value, which Query lists as "(Default)". The last
    // value stored below has that very text as its real name.
    SetRaw(L"Listed", L"", REG_SZ, WideBytes(std::wstring(L"unnamed\0", 8)));
    SetRaw(L"Listed", L"Text", REG_SZ, WideBytes(std::wstring(L"abc\0", 4)));
    SetRaw(L"Listed", L"Number", REG_DWORD, Bytes({0x2A, 0, 0, 0}));
    SetRaw(L"Listed", L"Big", REG_QWORD, Bytes({0, 0, 0, 0, 1, 0, 0, 0}));
    SetRaw(L"Listed", L"List", REG_MULTI_SZ, WideBytes(std::wstring(L"a\0bc\0\0", 6)));
    SetRaw(L"Listed", L"Raw", REG_BINARY, Bytes({0x01, 0xAB}));
    SetRaw(L"Listed", L"Empty", REG_BINARY, {});
    SetRaw(L"Listed", L"BigEndian", REG_DWORD_BIG_ENDIAN, Bytes({0, 0, 0, 1}));
    // Type 8 has neither a name nor a text form, yet its record must still be listed, with both
    // fields empty.
    SetRaw(L"Listed", L"Eight", 8, Bytes({1, 2}));
    SetRaw(L"Listed", L"(Default)", REG_SZ, WideBytes(std::wstring(L"literal\0", 8)));

    // The order the platform itself enumerates in, read independently.
    std::vector<std::wstring> platformSubKeys, platformValues;
    {
        HKEY key = nullptr;
        ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, KeyW(L"Listed").c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
        wchar_t name[256];
        for (DWORD i = 0;; ++i) {
            // The length is both input and output: it goes in as the buffer's capacity and comes
            // back as the name's length without the NUL. It must be reset on each pass, or the
            // next longer name would not fit and the loop would end early.
            DWORD length = 256;
            if (::RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            platformSubKeys.emplace_back(name, length);
        }
        for (DWORD i = 0;; ++i) {
            DWORD length = 256;
            if (::RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            // The unnamed value comes back with length 0, so it is given the same label that Query
            // uses before the two lists are compared.
            platformValues.emplace_back(length == 0 ? std::wstring(L"(Default)") : std::wstring(name, length));
        }
        ::RegCloseKey(key);
    }

    LogCapture log;
    // Both lists start with an entry that must vanish, and the error code starts at -1, so the
    // checks prove that Query clears and sets its outputs.
    std::vector<std::wstring> subKeys{L"stale"};
    std::vector<RegistryValue> values{RegistryValue(L"stale", REG_SZ, {}, 0)};
    LONG errorCode = -1;
    ASSERT_TRUE(UtilRegistry::Query(HKEY_CURRENT_USER, KeyW(L"Listed"), L"", kKeyRead, subKeys, values, errorCode));
    EXPECT_EQ(errorCode, 0);
    // The unsorted comparison checks the order against the platform's own. The sorted one below
    // checks the content against fixed names, with Alpha first because capitals sort before small
    // letters.
    EXPECT_EQ(subKeys, platformSubKeys);
    std::vector<std::wstring> sortedSubKeys = subKeys;
    std::sort(sortedSubKeys.begin(), sortedSubKeys.end());
    EXPECT_EQ(sortedSubKeys, (std::vector<std::wstring>{L"Alpha", L"beta", L"gamma"}));

    std::vector<std::wstring> names;
    std::vector<std::tuple<std::wstring, std::wstring, std::wstring>> records;
    for (const RegistryValue& v : values) {
        names.push_back(v.name);
        records.emplace_back(v.name, v.type, v.data);
    }
    EXPECT_EQ(names, platformValues);

    // Two records are named "(Default)": the unnamed value and the one literally so named.
    std::vector<std::tuple<std::wstring, std::wstring, std::wstring>> expected = {
        {L"(Default)", L"REG_SZ", L"unnamed"},
        {L"(Default)", L"REG_SZ", L"literal"},
        {L"Text", L"REG_SZ", L"abc"},
        {L"Number", L"REG_DWORD", L"0x2a"},
        {L"Big", L"REG_QWORD", L"0x100000000"},
        {L"List", L"REG_MULTI_SZ", L"a\\0bc\\0"},
        {L"Raw", L"REG_BINARY", L"01ab"},
        {L"Empty", L"REG_BINARY", L""},
        {L"BigEndian", L"REG_DWORD_BIG_ENDIAN", L""},
        {L"Eight", L"", L""},
    };
    // The order was already checked through the names, so both sides are sorted to compare content
    // only. The two "(Default)" records tie on name and type and are then ordered by their data,
    // "literal" before "unnamed".
    std::sort(records.begin(), records.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(records, expected);
    EXPECT_TRUE(log.Records().empty()) << Describe(log.Records());
}

TEST_F(RegistryTest, QueryGrowsTheDataBufferForLargeValues)
{
    std::vector<uint8_t> large(3000);
    // The bytes vary along the value, so a cut, shifted or unfilled part of the buffer would
    // change the rendered text, which a constant fill could hide.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7);
    SetRaw(L"", L"Large", REG_BINARY, large);
    // With its NUL this text takes 2001 units, or 4002 bytes, more than the 3000 of the binary
    // value. The buffer therefore has to serve two different large sizes in one listing.
    const std::wstring longText(2000, L'z');
    SetRaw(L"", L"LongText", REG_SZ, WideBytes(longText + L'\0'));

    std::vector<std::wstring> subKeys;
    std::vector<RegistryValue> values;
    LONG errorCode = -1;
    ASSERT_TRUE(UtilRegistry::Query(HKEY_CURRENT_USER, KeyW(), L"", kKeyRead, subKeys, values, errorCode));
    ASSERT_EQ(values.size(), 2u);
    for (const RegistryValue& v : values) {
        if (v.name == L"Large") {
            EXPECT_EQ(v.data, RegistryValue::FormatValueData(REG_BINARY, large, 3000));
            // Each byte is rendered as two hex digits, so 3000 bytes give 6000 characters.
            EXPECT_EQ(v.data.size(), 6000u);
        } else {
            EXPECT_EQ(v.name, L"LongText");
            EXPECT_EQ(v.data, longText);
        }
    }
}

TEST_F(RegistryTest, QueryListsNamesOfTheGreatestLength)
{
    // The platform counts a name's terminating NUL against the capacity it is told, so the longest
    // names it allows (255 units for a subkey, 16383 for a value) need the buffers' whole room.
    const std::wstring longestSubKey(255, L'k');
    // A name one unit below the limit is listed beside the longest one, so the tests cover both
    // sides of the last unit of room.
    const std::wstring shorterSubKey(254, L's');
    const std::wstring longestValueName(16383, L'v');
    // The long subkey is created through a value inside it, and the value at the end of that path
    // is not part of the listing of Longest.
    SetRaw(L"Longest\\" + longestSubKey, L"x", REG_DWORD, Bytes({1, 0, 0, 0}));
    SetRaw(L"Longest\\" + shorterSubKey, L"x", REG_DWORD, Bytes({1, 0, 0, 0}));
    SetRaw(L"Longest", longestValueName.c_str(), REG_DWORD, Bytes({9, 0, 0, 0}));
    SetRaw(L"Longest", L"short", REG_DWORD, Bytes({2, 0, 0, 0}));

    // The second case finds the longest name by asking for it, and expects no subkeys because
    // naming a value leaves them out.
    struct Case {
        const wchar_t* label;
        std::wstring valueName;
        std::vector<std::wstring> subKeys;
        std::vector<std::pair<std::wstring, std::wstring>> values;
    } cases[] = {
        {L"whole key", L"", {longestSubKey, shorterSubKey}, {{longestValueName, L"0x9"}, {L"short", L"0x2"}}},
        {L"the longest value alone", longestValueName, {}, {{longestValueName, L"0x9"}}},
    };
    for (const Case& c : cases) {
        LogCapture log;
        std::vector<std::wstring> subKeys;
        std::vector<RegistryValue> values;
        LONG errorCode = -1;
        EXPECT_TRUE(
            UtilRegistry::Query(HKEY_CURRENT_USER, KeyW(L"Longest"), c.valueName, kKeyRead, subKeys, values, errorCode))
            << c.label;
        EXPECT_EQ(errorCode, 0) << c.label;
        // The enumeration order is tested elsewhere, so both sides are sorted here and only the
        // content counts.
        std::sort(subKeys.begin(), subKeys.end());
        std::vector<std::wstring> expectedSubKeys = c.subKeys;
        std::sort(expectedSubKeys.begin(), expectedSubKeys.end());
        EXPECT_EQ(subKeys, expectedSubKeys) << c.label;
        std::vector<std::pair<std::wstring, std::wstring>> listed;
        for (const RegistryValue& v : values) listed.emplace_back(v.name, v.data);
        std::vector<std::pair<std::wstring, std::wstring>> expectedValues = c.values;
        std::sort(listed.begin(), listed.end());
        std::sort(expectedValues.begin(), expectedValues.end());
        EXPECT_EQ(listed, expectedValues) << c.label;
        EXPECT_TRUE(log.Records().empty()) << Describe(log.Records());
    }
}

TEST_F(RegistryTest, QueryOfOneValueMatchesItsNameExactly)
{
    // The unnamed value must exist for the "(Default)" case to mean anything: a match on the
    // displayed label instead of the real name would find it.
    SetRaw(L"One", L"", REG_SZ, WideBytes(std::wstring(L"unnamed\0", 8)));
    SetRaw(L"One", L"Wanted", REG_DWORD, Bytes({7, 0, 0, 0}));
    SetRaw(L"One", L"WantedToo", REG_DWORD, Bytes({8, 0, 0, 0}));
    // Without a real subkey the later check for an empty subkey list would prove nothing.
    ASSERT_TRUE(UtilRegistry::CreateString(HKEY_CURRENT_USER, Key("One\\Sub"), "x", "1"));

    struct Case {
        const wchar_t* valueName;
        bool found;
        const wchar_t* data;
    } cases[] = {
        {L"Wanted", true, L"0x7"},
        {L"wanted", false, nullptr},     // case counts
        {L"Want", false, nullptr},       // a prefix is not the name
        {L"(Default)", false, nullptr},  // the unnamed value is matched by its empty name only
    };
    for (const Case& c : cases) {
        LogCapture log;
        std::vector<std::wstring> subKeys{L"stale"};
        std::vector<RegistryValue> values;
        LONG errorCode = -1;
        EXPECT_EQ(
            UtilRegistry::Query(HKEY_CURRENT_USER, KeyW(L"One"), c.valueName, kKeyRead, subKeys, values, errorCode),
            c.found);
        // A value that is not found returns false with error code 0 and no log record. Callers can
        // tell this from a key that could not be opened only by looking at the error code.
        EXPECT_EQ(errorCode, 0);
        EXPECT_TRUE(subKeys.empty()) << "a value name lists no subkeys";
        if (c.found) {
            ASSERT_EQ(values.size(), 1u);
            EXPECT_EQ(values[0].name, c.valueName);
            EXPECT_EQ(values[0].type, L"REG_DWORD");
            EXPECT_EQ(values[0].data, c.data);
        } else {
            EXPECT_TRUE(values.empty());
        }
        EXPECT_TRUE(log.Records().empty()) << Describe(log.Records());
    }
}

TEST_F(RegistryTest, QueryOfAnEmptyOrMissingKey)
{
    // Creating a value in a child and then deleting that child leaves Empty with no subkeys and no
    // values.
    ASSERT_TRUE(UtilRegistry::CreateString(HKEY_CURRENT_USER, Key("Empty\\Holder"), "x", "1"));
    ASSERT_TRUE(UtilRegistry::DeleteKey(HKEY_CURRENT_USER, Key("Empty\\Holder")));

    LogCapture log;
    std::vector<std::wstring> subKeys{L"stale"};
    std::vector<RegistryValue> values{RegistryValue(L"stale", REG_SZ, {}, 0)};
    LONG errorCode = -1;
    // An empty key is a successful listing of nothing, unlike the missing key below.
    EXPECT_TRUE(UtilRegistry::Query(HKEY_CURRENT_USER, KeyW(L"Empty"), L"", kKeyRead, subKeys, values, errorCode));
    EXPECT_TRUE(subKeys.empty());
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(errorCode, 0);
    EXPECT_TRUE(log.Records().empty()) << Describe(log.Records());

    // The call above emptied both lists, so they are filled again to show that a failing Query
    // clears them too. The error code still holds 0 and must change to 2.
    subKeys = {L"stale"};
    values = {RegistryValue(L"stale", REG_SZ, {}, 0)};
    EXPECT_FALSE(UtilRegistry::Query(HKEY_CURRENT_USER, KeyW(L"Missing"), L"", kKeyRead, subKeys, values, errorCode));
    EXPECT_TRUE(subKeys.empty());
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(errorCode, ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(log.Records().size(), 1u) << Describe(log.Records());
    EXPECT_TRUE(log.Has(spdlog::level::err, "UtilRegistry::Query", "Open key failed, 2")) << Describe(log.Records());
}

TEST(RegistryRootKey, ParsesTheFirstComponentOnly)
{
    // The component ends at the first backslash and is compared without regard to case, in its
    // short or long form. A leading backslash makes the component empty, and a slash does not end
    // it, so "HKLM/Software" is taken whole and matches nothing. A prefix, an extra letter or a
    // leading blank also gives null.
    struct Case {
        const wchar_t* path;
        HKEY key;
        const wchar_t* longName;
    } cases[] = {
        {L"hklm\\Software", HKEY_LOCAL_MACHINE, L"HKEY_LOCAL_MACHINE"},
        {L"HKEY_LOCAL_MACHINE\\SOFTWARE\\x", HKEY_LOCAL_MACHINE, L"HKEY_LOCAL_MACHINE"},
        {L"Hkey_Users", HKEY_USERS, L"HKEY_USERS"},
        {L"HKU\\.DEFAULT", HKEY_USERS, L"HKEY_USERS"},
        {L"hkcr\\.txt", HKEY_CLASSES_ROOT, L"HKEY_CLASSES_ROOT"},
        {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT, L"HKEY_CLASSES_ROOT"},
        {L"HkCu\\Software", HKEY_CURRENT_USER, L"HKEY_CURRENT_USER"},
        {L"hkey_current_user\\", HKEY_CURRENT_USER, L"HKEY_CURRENT_USER"},
        {L"HKCC", HKEY_CURRENT_CONFIG, L"HKEY_CURRENT_CONFIG"},
        {L"HKEY_CURRENT_CONFIG\\System", HKEY_CURRENT_CONFIG, L"HKEY_CURRENT_CONFIG"},
        {L"\\HKLM\\Software", nullptr, L""},
        {L"HKEY_PERFORMANCE_DATA", nullptr, L""},
        {L" HKLM\\Software", nullptr, L""},
        {L"HKLMX\\Software", nullptr, L""},
        {L"HKL", nullptr, L""},
        {L"", nullptr, L""},
        {L"HKLM/Software", nullptr, L""},
    };
    for (const Case& c : cases) {
        // The old text must be replaced in every case, by the long name on a match and by an empty
        // string otherwise.
        std::wstring longName = L"stale";
        EXPECT_EQ(UtilRegistry::ParseRootKey(c.path, longName), c.key) << std::wstring(c.path).size();
        EXPECT_EQ(longName, c.longName);
    }
    std::wstring longName = L"stale";
    // The length of 6 takes in HKLM, the NUL and x. A comparison that stopped at the NUL would see
    // plain HKLM and accept it.
    EXPECT_EQ(UtilRegistry::ParseRootKey(std::wstring(L"HKLM\0x", 6), longName), nullptr)
        << "the comparison counts the whole component";
    EXPECT_EQ(longName, L"");
}

}  // namespace
