#pragma once
// Small owners for platform resources: each closes its resource exactly once, when it goes out of
// scope or is reset, and can hand it over with Release(). A traits type names the invalid value and
// the close call, in the spirit of WIL's unique_any.

#include <windows.h>

#include <utility>

namespace Vellumir {

template <typename Traits>
class ScopedResource {
public:
    using Type = typename Traits::Type;

    ScopedResource() noexcept = default;
    explicit ScopedResource(Type value) noexcept : _value(value) {}
    ~ScopedResource() { Reset(); }

    ScopedResource(const ScopedResource&) = delete;
    ScopedResource& operator=(const ScopedResource&) = delete;
    ScopedResource(ScopedResource&& other) noexcept : _value(other.Release()) {}
    ScopedResource& operator=(ScopedResource&& other) noexcept
    {
        if (this != &other) Reset(other.Release());
        return *this;
    }

    Type Get() const noexcept { return _value; }
    bool IsValid() const noexcept { return _value != Traits::Invalid(); }
    explicit operator bool() const noexcept { return IsValid(); }

    // For out-parameters: closes what is held, then lends the slot to the call that fills it.
    Type* Put() noexcept
    {
        Reset();
        return &_value;
    }

    Type Release() noexcept { return std::exchange(_value, Traits::Invalid()); }

    void Reset(Type value = Traits::Invalid()) noexcept
    {
        Type old = std::exchange(_value, value);
        if (old != Traits::Invalid()) Traits::Close(old);
    }

private:
    Type _value = Traits::Invalid();
};

struct HandleTraits {  // process, thread, token, event: null when absent
    using Type = HANDLE;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type h) noexcept { ::CloseHandle(h); }
};

struct FileHandleTraits {  // Tool Help snapshots and files: INVALID_HANDLE_VALUE when absent
    using Type = HANDLE;
    static Type Invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void Close(Type h) noexcept { ::CloseHandle(h); }
};

struct RegKeyTraits {
    using Type = HKEY;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type k) noexcept { ::RegCloseKey(k); }
};

struct LocalMemTraits {  // buffers the platform allocates with LocalAlloc for the caller
    using Type = void*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type p) noexcept { ::LocalFree(p); }
};

using UniqueHandle = ScopedResource<HandleTraits>;
using UniqueFileHandle = ScopedResource<FileHandleTraits>;
using UniqueRegKey = ScopedResource<RegKeyTraits>;
using UniqueLocalMem = ScopedResource<LocalMemTraits>;

// Owner of one COM interface pointer: Release() exactly once.
template <typename T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ~ComPtr() { Reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& other) noexcept : _p(std::exchange(other._p, nullptr)) {}
    ComPtr& operator=(ComPtr&& other) noexcept
    {
        if (this != &other) {
            Reset();
            _p = std::exchange(other._p, nullptr);
        }
        return *this;
    }

    T* Get() const noexcept { return _p; }
    T* operator->() const noexcept { return _p; }
    explicit operator bool() const noexcept { return _p != nullptr; }
    T** Put() noexcept
    {
        Reset();
        return &_p;
    }
    void** PutVoid() noexcept { return reinterpret_cast<void**>(Put()); }
    void Reset() noexcept
    {
        if (T* p = std::exchange(_p, nullptr)) p->Release();
    }

private:
    T* _p = nullptr;
};

}  // namespace Vellumir
