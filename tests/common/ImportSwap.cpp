/*
 * Walks the import table of the running executable in memory to find the slot holding one
 * function's address, then overwrites that slot for the lifetime of an object. The constructor
 * finds the slot and saves its address before writing the replacement, and the destructor writes
 * the saved address back.
 */
#include "ImportSwap.h"

#include <cstring>

namespace VellumirTest {

void** FindImportSlot(const char* dll, const char* function)
{
    auto* base = reinterpret_cast<BYTE*>(::GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const auto& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0) return nullptr;
    for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); entry->Name != 0;
         ++entry) {
        if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), dll) != 0) continue;
        // The two arrays run in step: entry i of names tells which function slots[i] calls. The
        // loader overwrites the FirstThunk array with addresses, so names are read from
        // OriginalFirstThunk when there is one.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(
            base + (entry->OriginalFirstThunk != 0 ? entry->OriginalFirstThunk : entry->FirstThunk));
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal carries no name to compare.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0)
                return reinterpret_cast<void**>(&slots->u1.Function);
        }
    }
    return nullptr;
}

ImportSwap::ImportSwap(const char* dll, const char* function, void* replacement) : _slot(FindImportSlot(dll, function))
{
    if (_slot == nullptr) return;
    _real = *_slot;
    Write(replacement);
}

ImportSwap::~ImportSwap()
{
    if (_slot != nullptr) Write(_real);
}

void ImportSwap::Write(void* function)
{
    // The page may be read-only, so it is made writable for the store and then given its old
    // protection again.
    DWORD old = 0;
    ::VirtualProtect(_slot, sizeof(void*), PAGE_READWRITE, &old);
    *_slot = function;
    ::VirtualProtect(_slot, sizeof(void*), old, &old);
}

}  // namespace VellumirTest
