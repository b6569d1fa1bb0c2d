#pragma once
// The one way the library overwrites secret material: zero bytes, in place, over the whole length,
// through SecureZeroMemory, which the optimiser may not drop the way it may drop a plain memset on
// memory that is about to be released. A wiped text or list keeps its length.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Vellumir {

inline void Wipe(void* data, size_t size) noexcept
{
    if (data != nullptr && size != 0) ::SecureZeroMemory(data, size);
}

// A fixed-size array, wiped over its whole size: key bytes, key schedules, a cipher block.
template <typename T, size_t N>
void Wipe(T (&array)[N]) noexcept
{
    Wipe(array, sizeof(array));
}

inline void Wipe(std::string& text) noexcept
{
    if (!text.empty()) Wipe(&text[0], text.size() * sizeof(text[0]));
}

inline void Wipe(std::wstring& text) noexcept
{
    if (!text.empty()) Wipe(&text[0], text.size() * sizeof(text[0]));
}

inline void Wipe(std::vector<uint8_t>& bytes) noexcept
{
    if (!bytes.empty()) Wipe(bytes.data(), bytes.size());
}

// Wipes a local when it goes out of scope: the last wipe of a secret copy, on every road out of a
// function (an exception's included), right before its memory goes back to the heap. Declared right
// after the local it guards, so it runs before the local's own destructor. Wipes that a step needs
// earlier, before the next step runs, are written out where they fall.
template <typename T>
class WipeOnExit {
public:
    explicit WipeOnExit(T& value) noexcept : _value(value) {}
    ~WipeOnExit() { Wipe(_value); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    T& _value;
};

}  // namespace Vellumir
