/*
 * Reads, writes, deletes and lists Windows registry data, and turns raw value bytes into display
 * text. The two writers share one create-then-set helper and pass it their own logging, while the
 * string reader opens the key itself and copies through a fixed buffer. The listing opens a key,
 * asks how many entries it has, enumerates them by index, and builds one record per value, whose
 * constructor picks the type name and text form. Nothing is kept between calls. Failed registry
 * calls on the single-value paths are logged and come back as false, whereas the listing skips an
 * entry it cannot read and carries on.
 */
#include "Utilities/Registry/Registry.h"

#include "Log.h"
#include "ScopedResource.h"

#include <algorithm>
#include <cwchar>
#include <cstring>
#include <iomanip>
#include <sstream>

namespace {

// KEY_READ | KEY_WRITE without a view flag: the writers stay in the caller's own registry view.
constexpr REGSAM kWriterAccess = 0x2001F;
// Counted in bytes, including the terminating NUL of a string, so text of up to 259 bytes can be
// read.
constexpr DWORD kReadBufferSize = 260;

// Name buffers in UTF-16 units, terminating NUL included: the platform counts the NUL against the
// capacity it is told, so the longest names it allows (255 and 16383 units) need the whole room.
constexpr DWORD kSubKeyNameCapacity = 256;
constexpr DWORD kClassNameCapacity = 260;
constexpr DWORD kValueNameCapacity = 16384;
// First guess in bytes for a value's data; a larger value costs a second enumeration call with the
// size the platform reported.
constexpr DWORD kInitialDataSize = 1024;

// Creates or opens the key and sets one value; the records name the writer that asked.
template <typename LogCreateFailure, typename LogSetFailure>
bool WriteValue(HKEY root, const std::string& keyPath, const std::string& valueName, DWORD type, const BYTE* data,
                DWORD size, LogCreateFailure logCreateFailure, LogSetFailure logSetFailure)
{
    // Missing keys along the path are created by the call below. If setting the value then fails,
    // a key just created stays behind, since nothing here removes it.
    Vellumir::UniqueRegKey key;
    DWORD disposition = 0;
    LONG status =
        ::RegCreateKeyExA(root, keyPath.c_str(), 0, nullptr, 0, kWriterAccess, nullptr, key.Put(), &disposition);
    if (status != ERROR_SUCCESS) {
        logCreateFailure(status);
        return false;
    }
    status = ::RegSetValueExA(key.Get(), valueName.c_str(), 0, type, data, size);
    if (status != ERROR_SUCCESS) {
        logSetFailure(status);
        return false;
    }
    return true;
}

// A code outside this list yields an empty text, so a listing still shows such a value, just
// without a type name.
const wchar_t* TypeName(uint32_t typeCode)
{
    switch (typeCode) {
    case REG_NONE: return L"REG_NONE";
    case REG_SZ: return L"REG_SZ";
    case REG_EXPAND_SZ: return L"REG_EXPAND_SZ";
    case REG_BINARY: return L"REG_BINARY";
    case REG_DWORD: return L"REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return L"REG_DWORD_BIG_ENDIAN";
    case REG_LINK: return L"REG_LINK";
    case REG_MULTI_SZ: return L"REG_MULTI_SZ";
    case REG_QWORD: return L"REG_QWORD";
    default: return L"";
    }
}

// The first `count` UTF-16 units of the data; the bytes need not be aligned for wchar_t.
std::wstring Units(const uint8_t* bytes, size_t count)
{
    // The text is sized first and the bytes are copied in with memcpy, because reading them
    // through a wchar_t pointer would need alignment that a byte buffer does not promise. A count
    // of zero skips the copy, as the source pointer may then be null.
    std::wstring text(count, L'\0');
    if (count != 0) std::memcpy(&text[0], bytes, count * sizeof(wchar_t));
    return text;
}

// A little-endian number of at most sizeof(T) bytes; longer data is not a number of this type: 0.
template <typename T>
std::wstring FormatNumber(const uint8_t* bytes, size_t size)
{
    T number = 0;
    if (size <= sizeof(T)) {
        // The first byte is the lowest. Widening to T before the shift keeps the upper bytes of a
        // 64-bit number, which a shift in int would lose. Bytes 10 27 00 00 give 0x2710; no bytes
        // at all give 0x0.
        for (size_t i = 0; i < size; ++i) number |= static_cast<T>(bytes[i]) << (8 * i);
    }
    std::wostringstream out;
    out << L"0x" << std::hex << number;
    return out.str();
}

std::wstring FormatBinary(const uint8_t* bytes, size_t size)
{
    std::wostringstream out;
    out << std::hex << std::setfill(L'0');
    // The width applies to one output only, so it is set again for every byte, while hex and the
    // zero fill persist. The cast makes the stream print a number rather than a character: bytes
    // 0A FF become "0aff".
    for (size_t i = 0; i < size; ++i) out << std::setw(2) << static_cast<unsigned>(bytes[i]);
    return out.str();
}

// Every string followed by backslash and zero; the list's closing NUL is not shown.
std::wstring FormatMultiString(const uint8_t* bytes, size_t size)
{
    // Two bytes or fewer hold at most the closing NUL, and stopping here also keeps the
    // subtraction below from wrapping around.
    if (size <= 2) return std::wstring();
    std::wstring text;
    // For the strings "a" and "b" the data is 10 bytes: a, NUL, b, NUL, NUL. (10 - 2) / 2 leaves
    // four units, shown as a\0b\0.
    for (wchar_t unit : Units(bytes, (size - 2) / 2)) {
        if (unit == L'\0') {
            text += L"\\0";
        } else {
            text += unit;
        }
    }
    return text;
}

// Folds only a to z, so the result does not depend on the locale.
wchar_t UpperAscii(wchar_t unit)
{
    return (unit >= L'a' && unit <= L'z') ? static_cast<wchar_t>(unit - L'a' + L'A') : unit;
}

}  // namespace

RegistryValue::RegistryValue(const std::wstring& valueName, uint32_t typeCode, const std::vector<uint8_t>& valueData,
                             uint32_t dataSize)
    : name(valueName), type(TypeName(typeCode)), data(FormatValueData(typeCode, valueData, dataSize))
{
}

std::wstring RegistryValue::FormatValueData(uint32_t typeCode, const std::vector<uint8_t>& valueData, uint32_t dataSize)
{
    // A size beyond the data would read past it; only the bytes that are there are shown.
    const size_t size = std::min<size_t>(dataSize, valueData.size());
    const uint8_t* bytes = valueData.data();
    // For the string kinds, (size - 1) / 2 turns the 8 bytes of "abc" with its NUL into 3 units.
    // An odd size of 7 also gives 3, so a half unit at the end is never read. Types without a
    // case, REG_DWORD_BIG_ENDIAN among them, get an empty text even where their type has a name.
    switch (typeCode) {
    case REG_NONE:
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_LINK:
        // Drops the terminating NUL of a string stored with it.
        return size < 2 ? std::wstring() : Units(bytes, (size - 1) / 2);
    case REG_BINARY: return FormatBinary(bytes, size);
    case REG_DWORD: return FormatNumber<uint32_t>(bytes, size);
    case REG_QWORD: return FormatNumber<uint64_t>(bytes, size);
    case REG_MULTI_SZ: return FormatMultiString(bytes, size);
    default: return std::wstring();
    }
}

namespace UtilRegistry {

bool CreateString(HKEY root, const std::string& keyPath, const std::string& valueName, const std::string& text)
{
    // The size counts the NUL after the text, so the registry holds a terminated string.
    return WriteValue(
        root, keyPath, valueName, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
        static_cast<DWORD>(text.size() + 1),
        [&](LONG status) {
            VLOG_ERROR("UtilRegistry::CreateString", "Create registry key failed, {}, key={}", status, keyPath);
        },
        [&](LONG status) {
            VLOG_ERROR("UtilRegistry::CreateString", "Set registry value failed, {}, valueName={}", status, valueName);
        });
}

bool CreateValue(HKEY root, const std::string& keyPath, const std::string& valueName, uint32_t number)
{
    // Splitting by shifts fixes the byte order whatever the host's own: 0x12345678 is stored as 78
    // 56 34 12.
    const BYTE bytes[4] = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8), static_cast<BYTE>(number >> 16),
                           static_cast<BYTE>(number >> 24)};
    return WriteValue(
        root, keyPath, valueName, REG_DWORD, bytes, sizeof(bytes),
        [&](LONG status) {
            VLOG_ERROR("UtilRegistry::CreateValue", "Create registry key failed, {}, key={}", status, keyPath);
        },
        [&](LONG status) {
            VLOG_ERROR("UtilRegistry::CreateValue", "Set registry value failed, {}, valueName={}", status, valueName);
        });
}

bool DeleteKey(HKEY root, const std::string& keyPath)
{
    // A key that does not exist counts as a failure too: it is logged and answered with false.
    const LONG status = ::RegDeleteKeyA(root, keyPath.c_str());
    if (status != ERROR_SUCCESS) {
        VLOG_ERROR("UtilRegistry::DeleteKey", "Delete registry key failed, {}, key={}", status, keyPath);
        return false;
    }
    return true;
}

bool GetString(HKEY root, const std::string& keyPath, uint32_t accessMask, const std::string& valueName,
               std::string& text)
{
    char buffer[kReadBufferSize] = {};
    DWORD size = kReadBufferSize;

    Vellumir::UniqueRegKey key;
    LONG status = ::RegOpenKeyExA(root, keyPath.c_str(), 0, accessMask, key.Put());
    if (status != ERROR_SUCCESS) {
        VLOG_WARN("UtilRegistry::GetString", "Open registry key failed, {}, subkey={}", status, keyPath);
        return false;
    }

    // The type is not asked for, so it is not checked, and a REG_EXPAND_SZ text comes back with
    // its variables unexpanded. On input size is the buffer's capacity, on success the bytes
    // stored; a value that does not fit fails with ERROR_MORE_DATA and ends in the warning below.
    status = ::RegQueryValueExA(key.Get(), valueName.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    if (status == ERROR_SUCCESS && size > 0) {
        // The last byte read is a string's terminating NUL; every byte before it is kept.
        text.assign(buffer, size - 1);
        return true;
    }
    VLOG_WARN("UtilRegistry::GetString", "Query registry name failed, {}, name={}, size={}", status, valueName, size);
    return false;
}

bool Query(HKEY root, const std::wstring& keyPath, const std::wstring& valueName, uint32_t accessMask,
           std::vector<std::wstring>& subKeys, std::vector<RegistryValue>& values, LONG& errorCode)
{
    // The outputs are reset before anything can fail, so results of an earlier call never survive
    // into a failed one.
    subKeys.clear();
    values.clear();
    errorCode = 0;

    Vellumir::UniqueRegKey key;
    // The mask is passed on as given, so the caller must include the query and enumerate rights
    // the calls below need, plus a registry view flag if one is wanted.
    LONG status = ::RegOpenKeyExW(root, keyPath.c_str(), 0, accessMask, key.Put());
    if (status != ERROR_SUCCESS) {
        VLOG_ERROR("UtilRegistry::Query", "Open key failed, {}", status);
        errorCode = status;
        return false;
    }

    wchar_t className[kClassNameCapacity] = {};
    DWORD classLength = kClassNameCapacity;
    DWORD subKeyCount = 0, longestSubKey = 0, longestClass = 0, valueCount = 0, longestValueName = 0,
          longestValueData = 0, securityDescriptorSize = 0;
    FILETIME lastWrite{};
    status =
        ::RegQueryInfoKeyW(key.Get(), className, &classLength, nullptr, &subKeyCount, &longestSubKey, &longestClass,
                           &valueCount, &longestValueName, &longestValueData, &securityDescriptorSize, &lastWrite);
    if (status != ERROR_SUCCESS) {
        VLOG_ERROR("UtilRegistry::Query", "RegQueryInfoKey failed, {}", status);
        errorCode = status;
        return false;
    }

    // Fixed name buffers on the stack: enumerating a key allocates nothing for names.
    wchar_t subKeyName[kSubKeyNameCapacity];
    // The capacity has to be set again for each index, because the call overwrites it with the
    // length of the name it returned.
    for (DWORD index = 0; index < subKeyCount; ++index) {
        DWORD nameLength = kSubKeyNameCapacity;
        status = ::RegEnumKeyExW(key.Get(), index, subKeyName, &nameLength, nullptr, nullptr, nullptr, &lastWrite);
        if (status == ERROR_SUCCESS && valueName.empty()) subKeys.emplace_back(subKeyName);
    }

    wchar_t enumeratedName[kValueNameCapacity];
    for (DWORD index = 0; index < valueCount; ++index) {
        DWORD nameLength = kValueNameCapacity;
        enumeratedName[0] = L'\0';
        DWORD type = 0;
        DWORD dataSize = kInitialDataSize;
        std::vector<uint8_t> data(kInitialDataSize, 0);

        status = ::RegEnumValueW(key.Get(), index, enumeratedName, &nameLength, nullptr, &type, data.data(), &dataSize);
        if (status == ERROR_MORE_DATA) {
            data.resize(dataSize, 0);
            // The first call may have shortened the name capacity to the name's length.
            nameLength = kValueNameCapacity;
            status =
                ::RegEnumValueW(key.Get(), index, enumeratedName, &nameLength, nullptr, &type, data.data(), &dataSize);
        }
        if (status != ERROR_SUCCESS) continue;

        // Length and units are both compared, so a NUL inside a name does not end the comparison
        // early. The unnamed value has length 0 and cannot match a filter, not even the text
        // "(Default)", which is only put in afterwards for display.
        if (!valueName.empty() &&
            (nameLength != valueName.size() || std::wmemcmp(enumeratedName, valueName.data(), nameLength) != 0)) {
            continue;
        }
        const std::wstring recordName =
            nameLength == 0 ? std::wstring(L"(Default)") : std::wstring(enumeratedName, nameLength);
        // dataSize must go along because the buffer is usually longer than the value: a REG_DWORD
        // fills 4 of its 1024 bytes, and formatting all of them would show 0x0.
        values.emplace_back(recordName, type, data, dataSize);
    }

    key.Reset();
    // When a requested value is not found, the result is false but errorCode remains 0, which
    // tells this case apart from a key that could not be opened or queried.
    return valueName.empty() || !values.empty();
}

HKEY ParseRootKey(const std::wstring& path, std::wstring& longName)
{
    struct RootKey {
        const wchar_t* shortName;
        const wchar_t* longName;
        HKEY key;
    };
    static const RootKey kRootKeys[] = {
        {L"HKCR", L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},     {L"HKCU", L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {L"HKLM", L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},   {L"HKU", L"HKEY_USERS", HKEY_USERS},
        {L"HKCC", L"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
    };

    longName.clear();
    // Without a backslash, find gives npos and the whole path is taken. The component must match
    // in full: "hklm\Software" folds to HKLM and is found, while a path starting with a backslash
    // has an empty first component and matches nothing.
    std::wstring first = path.substr(0, path.find(L'\\'));
    std::transform(first.begin(), first.end(), first.begin(), UpperAscii);
    for (const RootKey& root : kRootKeys) {
        if (first == root.shortName || first == root.longName) {
            longName = root.longName;
            return root.key;
        }
    }
    return nullptr;
}

}  // namespace UtilRegistry
