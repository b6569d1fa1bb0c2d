/*
 * Replaces the program's operator new and delete, OpenSSL's allocator and its random generator, so
 * that tests can make an allocation fail, supply the random bytes and inspect memory as it is
 * released. A failure is armed for the calling thread and used up by the next matching allocation
 * there. Watched blocks are recognised by address inside operator delete, just before they are
 * freed, and the findings wait in a shared table until AllReleasedZero reads them. OpenSSL's
 * allocator is installed during static initialisation, whereas the generator is swapped only for
 * the lifetime of a RandomSource.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // RAND_METHOD is the one way to stand in for the generator
#include "FaultInjection.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

namespace StoreTest {

namespace {

// A failure is armed for one thread (its id), and taken by the first allocation there.
std::atomic<DWORD> g_failNewOn{0};
// Separate from g_failNewOn, so that a failure meant for OpenSSL is not used up by an operator new
// on the way, or the reverse.
std::atomic<DWORD> g_failSslOn{0};

// Zero means not armed. If thread 1234 armed it, other threads pass by, and the first call on 1234
// swaps the id for 0 and returns true; the call after that sees 0 and returns false.
bool TakeFailure(std::atomic<DWORD>& armed)
{
    DWORD thread = armed.load();
    return thread != 0 && thread == ::GetCurrentThreadId() && armed.compare_exchange_strong(thread, 0);
}

// ---- OpenSSL's allocator ----

void* SslMalloc(size_t size, const char*, int)
{
    if (TakeFailure(g_failSslOn)) return nullptr;
    return size == 0 ? nullptr : std::malloc(size);
}

void* SslRealloc(void* block, size_t size, const char*, int)
{
    // The old block is left alone on failure, as with the standard realloc, so the caller still
    // owns it.
    if (TakeFailure(g_failSslOn)) return nullptr;
    if (block == nullptr) return size == 0 ? nullptr : std::malloc(size);
    // Handled here because what std::realloc does with size 0 differs between C libraries.
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    return std::realloc(block, size);
}

// Goes straight to free, so blocks released by OpenSSL are not seen by a ReleaseWatch.
void SslFree(void* block, const char*, int) { std::free(block); }

// OpenSSL refuses new memory functions once it has allocated anything, which is why this runs
// before main; false means that it came too late.
const bool g_sslAllocatorInstalled = CRYPTO_set_mem_functions(&SslMalloc, &SslRealloc, &SslFree) == 1;

// ---- the random generator ----

RandomSource::Bytes* g_randomBytes = nullptr;

int SourceBytes(unsigned char* buffer, int count) { return (*g_randomBytes)(buffer, count); }
int SourceStatus() { return 1; }

// Filled by position. SourceBytes appears twice because it serves both the ordinary and the
// pseudo-random request.
const RAND_METHOD g_sourceMethod = {nullptr, &SourceBytes, nullptr, nullptr, &SourceBytes, &SourceStatus};

// ---- released blocks ----

struct WatchedBlock {
    const void* block = nullptr;
    size_t size = 0;
    const char* name = "";
    bool pending = false;  // watched and not yet released
    bool released = false;
    bool zero = false;
};

constexpr int kMaxWatched = 16;
std::mutex g_watchMutex;
WatchedBlock g_watched[kMaxWatched];
int g_watchedCount = 0;
// Lets operator delete skip the lock and the search while no block is being watched.
std::atomic<int> g_pending{0};

// Runs inside operator delete: it must not allocate.
void LookAtRelease(const void* block)
{
    std::lock_guard<std::mutex> lock(g_watchMutex);
    for (int i = 0; i < g_watchedCount; ++i) {
        WatchedBlock& w = g_watched[i];
        // An entry is judged once. After its release the allocator may hand out the same address
        // again, and that later block must not change the finding.
        if (!w.pending || w.block != block) continue;
        const auto* bytes = static_cast<const unsigned char*>(block);
        w.zero = std::all_of(bytes, bytes + w.size, [](unsigned char b) { return b == 0; });
        w.released = true;
        w.pending = false;
        --g_pending;
    }
}

}  // namespace

void FailNextAllocation() { g_failNewOn.store(::GetCurrentThreadId()); }

bool OpenSslAllocatorInstalled() { return g_sslAllocatorInstalled; }

void FailNextOpenSslAllocation() { g_failSslOn.store(::GetCurrentThreadId()); }

void CancelAllocationFailures()
{
    g_failNewOn.store(0);
    g_failSslOn.store(0);
}

RandomSource::RandomSource(Bytes bytes) : _previous(RAND_get_rand_method())
{
    // The source must be in place before the method is installed, since SourceBytes dereferences
    // it. The destructor goes the opposite way and restores the old method before deleting the
    // source.
    g_randomBytes = new Bytes(std::move(bytes));
    RAND_set_rand_method(&g_sourceMethod);
}

RandomSource::~RandomSource()
{
    RAND_set_rand_method(static_cast<const RAND_METHOD*>(_previous));
    delete g_randomBytes;
    g_randomBytes = nullptr;
}

bool DefaultRandomInPlace() { return RAND_get_rand_method() == RAND_OpenSSL(); }

// The table is shared, so starting a second watch would discard the entries of the first.
ReleaseWatch::ReleaseWatch()
{
    std::lock_guard<std::mutex> lock(g_watchMutex);
    g_watchedCount = 0;
    g_pending = 0;
}

ReleaseWatch::~ReleaseWatch()
{
    std::lock_guard<std::mutex> lock(g_watchMutex);
    g_watchedCount = 0;
    g_pending = 0;
}

void ReleaseWatch::Watch(const void* block, size_t size, const char* name)
{
    std::lock_guard<std::mutex> lock(g_watchMutex);
    if (g_watchedCount == kMaxWatched) return;  // reported by AllReleasedZero as unreleased
    WatchedBlock& w = g_watched[g_watchedCount++];
    w = WatchedBlock{block, size, name, true, false, false};
    ++g_pending;
}

// A short string keeps its characters inside the string object, where no operator delete will
// release them. Such a text is entered with a null block, which never matches a release, so it is
// reported as not released.
void ReleaseWatch::WatchText(const std::string& text, const char* name)
{
    const auto* object = reinterpret_cast<const char*>(&text);
    const bool inside = text.data() >= object && text.data() < object + sizeof(text);
    Watch(inside ? nullptr : text.data(), text.size(), name);
}

int ReleaseWatch::Watched() const
{
    std::lock_guard<std::mutex> lock(g_watchMutex);
    return g_watchedCount;
}

::testing::AssertionResult ReleaseWatch::AllReleasedZero() const
{
    std::lock_guard<std::mutex> lock(g_watchMutex);
    std::string failures;
    for (int i = 0; i < g_watchedCount; ++i) {
        const WatchedBlock& w = g_watched[i];
        if (!w.released)
            failures += std::string("  ") + w.name + ": not released while watched (or not a heap buffer)\n";
        else if (!w.zero)
            failures += std::string("  ") + w.name + ": still held its bytes when it was released\n";
    }
    if (failures.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\n" << failures;
}

}  // namespace StoreTest

// The program's own allocation functions: malloc and free, with the armed failure and the watch.
void* operator new(std::size_t size)
{
    if (StoreTest::TakeFailure(StoreTest::g_failNewOn)) throw std::bad_alloc();
    // malloc(0) may return null, but operator new has to return a usable pointer even for size 0.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void* operator new[](std::size_t size) { return ::operator new(size); }

void operator delete(void* block) noexcept
{
    if (block == nullptr) return;
    // The look has to come before free, after which the bytes may no longer be read.
    if (StoreTest::g_pending.load() != 0) StoreTest::LookAtRelease(block);
    std::free(block);
}

void operator delete[](void* block) noexcept { ::operator delete(block); }
// The sized and array forms all end in the plain operator delete, so the watch sees those releases
// too.
void operator delete(void* block, std::size_t) noexcept { ::operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { ::operator delete(block); }
