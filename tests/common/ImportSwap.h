#pragma once
// Stands in for one platform function as this test program calls it. The library's static code is
// linked into the program, so its calls go through the program's own import table; swapping one
// slot of that table lets a test watch or change what the library hands the platform and gets back.

#include <windows.h>

namespace VellumirTest {

// The slot of this program's import table through which it calls `function` of `dll`, or null.
void** FindImportSlot(const char* dll, const char* function);

// While alive, the program's calls through one import go to `replacement` instead; the real
// function stays reachable through Real().
class ImportSwap {
public:
    ImportSwap(const char* dll, const char* function, void* replacement);
    ~ImportSwap();
    ImportSwap(const ImportSwap&) = delete;
    ImportSwap& operator=(const ImportSwap&) = delete;

    bool Installed() const { return _slot != nullptr; }
    void* Real() const { return _real; }

private:
    void Write(void* function);

    void** _slot;
    void* _real = nullptr;
};

}  // namespace VellumirTest
