#include "Utilities/String/UtilString.h"

#include "Bytes.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

using VellumirTest::Bytes;
using VellumirTest::ExpectedRecord;
using VellumirTest::LogCapture;
using VellumirTest::RecordsAre;

namespace {

// Sets the process's C locale for one test and puts the earlier one back on every path out of it.
class ScopedCLocale {
public:
    explicit ScopedCLocale(const char* name)
    {
        const char* current = std::setlocale(LC_ALL, nullptr);
        _previous = current ? current : "C";
        _set = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~ScopedCLocale() { std::setlocale(LC_ALL, _previous.c_str()); }
    ScopedCLocale(const ScopedCLocale&) = delete;
    ScopedCLocale& operator=(const ScopedCLocale&) = delete;

    bool IsSet() const { return _set; }

private:
    std::string _previous;
    bool _set = false;
};

// The decode as it was first written, one std::stoul per piece: the reference that the library's own
// digit reading must agree with, on the bytes and on the record of a failing piece. A piece has at
// most two digits, so stoul cannot overflow here.
struct HexOutcome {
    std::vector<uint8_t> bytes;
    std::string record;  // empty: no record
};

HexOutcome StoulFromHex(const std::string& hex)
{
    HexOutcome outcome;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const std::string piece = hex.substr(i, 2);
        try {
            outcome.bytes.push_back(static_cast<uint8_t>(std::stoul(piece, nullptr, 16) & 0xFF));
        } catch (const std::invalid_argument&) {
            return {{},
                    "invalid hex string '" + piece + "' at index: " + std::to_string(i) +
                        ", exception: invalid stoul argument"};
        }
    }
    return outcome;
}

::testing::AssertionResult DecodesAsStoul(LogCapture& log, const std::string& hex)
{
    log.Clear();
    const HexOutcome expected = StoulFromHex(hex);
    const std::vector<uint8_t> bytes = UtilString::FromHex(hex);
    std::vector<ExpectedRecord> records;
    if (!expected.record.empty()) records.push_back({spdlog::level::err, "UtilString::FromHex", expected.record});
    const auto logged = RecordsAre(log, records);
    if (bytes == expected.bytes && logged) return ::testing::AssertionSuccess();
    std::string shown;
    for (unsigned char c : hex) {
        char code[8];
        std::snprintf(code, sizeof(code), " %02x", c);
        shown += code;
    }
    auto failure = ::testing::AssertionFailure()
                   << "text" << shown << ": " << bytes.size() << " bytes, reference " << expected.bytes.size();
    if (!logged) failure << "; " << logged.message();
    return failure;
}

}  // namespace

TEST(Conversion, RoundTripsUtf8AndUtf16WithEmbeddedNulAndNoRecord)
{
    LogCapture log;
    const std::string utf8("a\0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 11);  // a NUL é € 😀
    const std::wstring wide = UtilString::StrToWstr(utf8, 65001);
    ASSERT_EQ(wide, std::wstring(L"a\0\u00e9\u20ac\xD83D\xDE00", 6));
    EXPECT_EQ(UtilString::WstrToStr(wide, 65001), utf8);
    EXPECT_EQ(UtilString::StrToWstr("", 65001), L"");
    EXPECT_EQ(UtilString::WstrToStr(L"", 65001), "");
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}

TEST(Conversion, InvalidSequencesBecomeReplacementWithoutRecord)
{
    LogCapture log;
    EXPECT_EQ(UtilString::StrToWstr(std::string("x\xFFy"), 65001), L"x\uFFFDy");
    // An unpaired surrogate does not fail the conversion either.
    EXPECT_FALSE(UtilString::WstrToStr(std::wstring(1, wchar_t(0xD800)), 65001).empty());
    EXPECT_TRUE(log.Records().empty());
}

TEST(Conversion, UnknownCodePageGivesEmptyTextWithoutRecord)
{
    LogCapture log;
    EXPECT_EQ(UtilString::StrToWstr("abc", 12345), L"");
    EXPECT_EQ(UtilString::WstrToStr(L"abc", 12345), "");
    EXPECT_TRUE(log.Records().empty());
}

TEST(Conversion, LengthsBeyondThePlatformCountAreRefusedBeforeTheTextIsRead)
{
    // The length is handed in apart from the text, so no test needs gigabytes: a refused length never
    // reads the short text behind it. Narrowed to 32 bits, 2^32 + 3 would convert "abc" alone, and
    // 2^31 would be a negative count: the platform would read up to the NUL.
    const char narrow[] = "abc";
    const wchar_t wide[] = L"abc";
    const size_t limit = static_cast<size_t>(INT_MAX);
    for (const size_t length : {limit + 1, (size_t{1} << 32) - 2, (size_t{1} << 32) + 3, SIZE_MAX}) {
        SCOPED_TRACE(length);
        LogCapture log;
        EXPECT_EQ(UtilString::detail::StrToWstr(narrow, length, 65001), L"");
        EXPECT_EQ(UtilString::detail::WstrToStr(wide, length, 65001), "");
        EXPECT_TRUE(VellumirTest::RecordsAre(
            log,
            {{spdlog::level::err, "UtilString::StrToWstr",
              "Text too long to convert (" + std::to_string(length) + " bytes)", "Utilities/String/UtilString.cpp"},
             {spdlog::level::err, "UtilString::WstrToStr",
              "Text too long to convert (" + std::to_string(length) + " units)", "Utilities/String/UtilString.cpp"}}));
    }
    // A length within the bound converts as before.
    LogCapture log;
    EXPECT_EQ(UtilString::detail::StrToWstr(narrow, 3, 65001), L"abc");
    EXPECT_EQ(UtilString::detail::WstrToStr(wide, 3, 65001), "abc");
    EXPECT_TRUE(log.Records().empty());
}

TEST(Hex, ToHexHonoursCaseAndCount)
{
    const auto bytes = Bytes({0x00, 0xAB, 0x10});
    EXPECT_EQ(UtilString::ToHex(bytes.data(), 3, false), "00ab10");
    EXPECT_EQ(UtilString::ToHex(bytes.data(), 3, true), "00AB10");
    EXPECT_EQ(UtilString::ToHex(nullptr, 0, true), "");
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    const std::string hex = UtilString::ToHex(all.data(), 256, false);
    ASSERT_EQ(hex.size(), 512u);
    EXPECT_EQ(UtilString::FromHex(hex), all);
}

TEST(Hex, FromHexFollowsStoulRules)
{
    struct Case {
        std::string text;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"", {}},
        {"0aFF", Bytes({0x0A, 0xFF})},
        {"abc", Bytes({0xAB, 0x0C})},
        {"AbCd", Bytes({0xAB, 0xCD})},
        {"7g", Bytes({0x07})},  // the conversion stops at the g
        {" 7", Bytes({0x07})},  // leading blank skipped
        {"+f", Bytes({0x0F})},  // a sign is accepted
        {"-1", Bytes({0xFF})},  // a negative value wraps: the low eight bits of ULONG_MAX
        {"-f3a", Bytes({0xF1, 0x3A})},
        {"\t5\n6", Bytes({0x05, 0x06})},
        {"5 ", Bytes({0x05})},
        {std::string("5\0", 2), Bytes({0x05})},  // the piece ends at its NUL
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(UtilString::FromHex(c.text), c.bytes) << c.text;
        EXPECT_TRUE(log.Records().empty()) << c.text;
    }
}

TEST(Hex, FromHexOfBadPieceLogsPieceIndexAndDropsEverything)
{
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"12zz34", "invalid hex string 'zz' at index: 2, exception: invalid stoul argument"},
        {"g7", "invalid hex string 'g7' at index: 0, exception: invalid stoul argument"},
        {"0011x", "invalid hex string 'x' at index: 4, exception: invalid stoul argument"},
        {"ab+", "invalid hex string '+' at index: 2, exception: invalid stoul argument"},
        {"- ", "invalid hex string '- ' at index: 0, exception: invalid stoul argument"},
        {"  ", "invalid hex string '  ' at index: 0, exception: invalid stoul argument"},
        {"+-", "invalid hex string '+-' at index: 0, exception: invalid stoul argument"},
        {"x5", "invalid hex string 'x5' at index: 0, exception: invalid stoul argument"},
        // The C runtime reads "0x" as the base prefix with no digit after it.
        {"120X", "invalid hex string '0X' at index: 2, exception: invalid stoul argument"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_TRUE(UtilString::FromHex(c.text).empty()) << c.text;
        const auto records = log.Records();
        ASSERT_EQ(records.size(), 1u) << c.text;
        EXPECT_EQ(records[0].level, spdlog::level::err);
        EXPECT_EQ(records[0].function, "UtilString::FromHex");
        EXPECT_EQ(records[0].message, c.message);
        EXPECT_NE(records[0].file.find("UtilString"), std::string::npos) << records[0].file;
    }
}

TEST(Hex, FromHexAgreesWithStoulOnEveryPiece)
{
    // Every two-character text (a whole piece at index 0), every one-character text (an odd last
    // digit) and every last digit behind a good pair (a failure at index 2 drops the byte before it):
    // the blanks, signs, "0x" prefixes, NULs and bytes above 0x7F included.
    LogCapture log;
    for (int first = 0; first < 256; ++first) {
        const char a = static_cast<char>(first);
        EXPECT_TRUE(DecodesAsStoul(log, std::string(1, a)));
        EXPECT_TRUE(DecodesAsStoul(log, std::string("0a") + a));
        for (int second = 0; second < 256; ++second) {
            const char pair[] = {a, static_cast<char>(second)};
            EXPECT_TRUE(DecodesAsStoul(log, std::string(pair, 2)));
        }
    }
    for (const char* text : {"", "12zz34", "0x", "0X", "0x0x", " 7", "7g", "g7", "AbCd", "abc", "-1-f", "0aFF"})
        EXPECT_TRUE(DecodesAsStoul(log, text)) << text;
}

TEST(Text, ToLowerFoldsOnlyAsciiCapitals)
{
    EXPECT_EQ(UtilString::ToLower("AbC-\xC3\x84"), "abc-\xC3\x84");
    EXPECT_EQ(UtilString::ToLower(std::string("Z\0Q", 3)), std::string("z\0q", 3));
}

TEST(Text, CaseFoldingIgnoresTheHostsCLocale)
{
    // A host may switch the C library to a code page in which 0xC4 and 0xE4 are a case pair; the
    // folding stays ASCII A-Z, so UTF-8 lead bytes and other code pages' letters are never changed.
    ScopedCLocale locale("English_United States.1252");
    ASSERT_TRUE(locale.IsSet()) << "the runtime refused the locale, so this test would prove nothing";
    volatile int capital = 0xC4;  // a constant argument lets the compiler fold tolower as in the C locale
    ASSERT_EQ(std::tolower(capital), 0xE4) << "the locale does not fold 0xC4, so this test would prove nothing";

    EXPECT_EQ(UtilString::ToLower("AZ\xC4\xC3\x84"), "az\xC4\xC3\x84");
    EXPECT_TRUE(UtilString::IsEqual("aZ", "Az", true));
    EXPECT_FALSE(UtilString::IsEqual("\xC4", "\xE4", true));
    EXPECT_FALSE(UtilString::IsEqual("x\xC4", "X\xE4", true));
}

TEST(Text, FormatTimeLimits)
{
    const std::string full = "%Y-%m-%d %H:%M:%S";
    EXPECT_EQ(UtilString::FormatTime(0, full), L"");
    EXPECT_EQ(UtilString::FormatTime(-1, full), L"");
    EXPECT_EQ(UtilString::FormatTime(1700000000, full).size(), 19u);  // fits the 20-byte buffer exactly
    EXPECT_EQ(UtilString::FormatTime(1700000000, full + "x"), L"");   // 20 characters do not
    EXPECT_EQ(UtilString::FormatTime(1700000000, "%Y"), L"2023");
}

TEST(Text, IsEqualCases)
{
    EXPECT_TRUE(UtilString::IsEqual("ABC", "abc", true));
    EXPECT_FALSE(UtilString::IsEqual("ABC", "abc", false));
    EXPECT_FALSE(UtilString::IsEqual("abc", "abcd", true));
    EXPECT_TRUE(UtilString::IsEqual("", "", false));
    EXPECT_FALSE(UtilString::IsEqual("\xC3\x84", "\xC3\xA4", true));  // bytes from 0x80 are not folded
}

TEST(Text, GetMaxLength)
{
    EXPECT_EQ(UtilString::GetMaxLength({}), 0u);
    EXPECT_EQ(UtilString::GetMaxLength({"a", "abcd", "", "ab"}), 4u);
}

TEST(Guid, RoundTripsAndScansPartially)
{
    const GUID zero = {};
    EXPECT_EQ(UtilString::GuidToString(zero), "00000000-0000-0000-0000-000000000000");
    const GUID g = {0x1234ABCD, 0xEF01, 0x2345, {0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45}};
    const std::string text = UtilString::GuidToString(g);
    EXPECT_EQ(text, "1234abcd-ef01-2345-6789-abcdef012345");
    EXPECT_TRUE(IsEqualGUID(UtilString::StringToGuid(text), g));
    EXPECT_TRUE(IsEqualGUID(UtilString::StringToGuid("1234ABCD-EF01-2345-6789-ABCDEF012345"), g));
    EXPECT_TRUE(IsEqualGUID(UtilString::StringToGuid("{" + text + "}"), zero));
    EXPECT_TRUE(IsEqualGUID(UtilString::StringToGuid(""), zero));
    const GUID cut = UtilString::StringToGuid("1234abcd-ef01-2345");
    EXPECT_EQ(cut.Data1, 0x1234ABCDu);
    EXPECT_EQ(cut.Data2, 0xEF01);
    EXPECT_EQ(cut.Data3, 0x2345);
    for (auto b : cut.Data4) EXPECT_EQ(b, 0);
}

TEST(Guid, ScanWritesOnlyTheRecord)
{
    // The scan writes into a record guarded on both sides, so a field written wider than it is
    // shows in the guard bytes instead of landing unseen in a callee's frame.
    struct Guarded {
        unsigned char before[16];
        GUID guid;
        unsigned char after[16];
    };
    struct Case {
        const char* text;
        int filledBytes;  // of the record's 16, from the start
        unsigned char value;
    } cases[] = {
        {"ffffffff-ffff-ffff-ffff-ffffffffffff", 16, 0xFF},
        {"00000000-0000-0000-0000-000000000000", 16, 0x00},
        {"01010101-0101-0101-0101-01010101", 14, 0x01},  // two bytes short: the last two stay as they were
        {"01010101-0101-0101", 8, 0x01},
        {"{01010101-0101-0101-0101-010101010101}", 0, 0},
    };
    for (const Case& c : cases) {
        Guarded guarded;
        std::memset(&guarded, 0xEE, sizeof(guarded));
        UtilString::detail::ScanGuid(c.text, guarded.guid);
        for (auto b : guarded.before) EXPECT_EQ(b, 0xEE) << c.text;
        for (auto b : guarded.after) EXPECT_EQ(b, 0xEE) << c.text;
        const auto* record = reinterpret_cast<const unsigned char*>(&guarded.guid);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(record[i], i < c.filledBytes ? c.value : 0xEE) << c.text << " byte " << i;
    }
}

TEST(Split, KeepsEmptyPieces)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(UtilString::Split("a,b,,c", ','), (V{"a", "b", "", "c"}));
    EXPECT_EQ(UtilString::Split("", ','), (V{""}));
    EXPECT_EQ(UtilString::Split(",", ','), (V{"", ""}));
    EXPECT_EQ(UtilString::Split("abc", ','), (V{"abc"}));
}

TEST(Split, SplitUrlTable)
{
    const std::string P = "https://";
    struct Case {
        std::string url, path, host;
    } cases[] = {
        {P + "host:8443/a/b?x=1#top", "/a/b", "host"},
        {P + "host", "", "host"},
        {P + "host/p#f?q", "/p", "host"},
        {P + "user:pass@host/x", "/x", "user"},
        {"HTTPS://host/x", "HTTPS://host/x", ""},
        {"   ", "   ", ""},
        {P, "", ""},
        {"http://h/p?q", "/p", "h"},
        {"  \thttp://h/p\r\n", "/p", "h"},
        {"/local/path?x#y", "/local/path", ""},
        {P + "/x", "", "/x"},  // the first character after the prefix always belongs to the host
    };
    for (const auto& c : cases) {
        const auto parts = UtilString::SplitUrl(c.url);
        EXPECT_EQ(parts.first, c.path) << c.url;
        EXPECT_EQ(parts.second, c.host) << c.url;
    }
}

TEST(Split, TrimTable)
{
    EXPECT_EQ(UtilString::Trim("   ", " \t"), "   ");
    EXPECT_EQ(UtilString::Trim("  x\t", " \t"), "x");
    EXPECT_EQ(UtilString::Trim("", " "), "");
    EXPECT_EQ(UtilString::Trim(" x ", ""), " x ");
    EXPECT_EQ(UtilString::Trim("--a-b--", '-'), "a-b");
    EXPECT_EQ(UtilString::Trim("\xFFz\xFF", "\xFF"), "z");  // set bytes stand for themselves
}
