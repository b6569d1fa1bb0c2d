#pragma once
// Registry access of the shared utility layer: single values through the narrow (ANSI) registry
// calls, and the listing of a whole key through the UTF-16 ones.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// One value of a key listing: its name ("(Default)" for the unnamed value), the name of its type and
// its data as text.
struct RegistryValue {
    std::wstring name;
    std::wstring type;
    std::wstring data;

    RegistryValue(const std::wstring& valueName, uint32_t typeCode, const std::vector<uint8_t>& valueData,
                  uint32_t dataSize);

    // Renders the first dataSize bytes of the data the way the listing shows them; reads no field.
    static std::wstring FormatValueData(uint32_t typeCode, const std::vector<uint8_t>& valueData, uint32_t dataSize);
};

namespace UtilRegistry {

// Writers: create or open the key in the caller's own registry view, then set one value.
// A REG_SZ value with the text's bytes and one terminating NUL.
bool CreateString(HKEY root, const std::string& keyPath, const std::string& valueName, const std::string& text);
// A REG_DWORD value, least significant byte first.
bool CreateValue(HKEY root, const std::string& keyPath, const std::string& valueName, uint32_t number);
// Removes the named key only; a key that still has subkeys stays.
bool DeleteKey(HKEY root, const std::string& keyPath);

// Reads a value of any type (at most 260 bytes) and drops its last byte, the terminating NUL of a
// string. The text is written only on success.
bool GetString(HKEY root, const std::string& keyPath, uint32_t accessMask, const std::string& valueName,
               std::string& text);

// Lists a key's subkey names and values in the registry's order. With a value name (compared case
// included), lists only that value and no subkeys, and answers false when there is none.
bool Query(HKEY root, const std::wstring& keyPath, const std::wstring& valueName, uint32_t accessMask,
           std::vector<std::wstring>& subKeys, std::vector<RegistryValue>& values, LONG& errorCode);

// The predefined root key named by the path's first component (HKLM, HKEY_LOCAL_MACHINE, ... in any
// case), with its long name; the null key and an empty long name when it names none.
HKEY ParseRootKey(const std::wstring& path, std::wstring& longName);

}  // namespace UtilRegistry
