#pragma once
// Faults and watches that the real platform and OpenSSL do not give on demand, for the store's
// tests: one failing C++ or OpenSSL allocation on the calling thread, a random generator of the
// test's own, and a look at chosen heap blocks at the very moment they are released. The program's
// operator new/delete and OpenSSL's allocator are this file's own for the whole run; unarmed, they
// only forward to malloc and free.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

namespace StoreTest {

// The next operator new on this thread throws std::bad_alloc; one allocation only.
void FailNextAllocation();
// OpenSSL's allocator can be taken over only before OpenSSL's first allocation, so it is done as
// the program starts; false means something allocated earlier and the OpenSSL faults are off.
bool OpenSslAllocatorInstalled();
// The next OpenSSL allocation on this thread returns null; one allocation only.
void FailNextOpenSslAllocation();
// Takes back a failure that nothing used, so it cannot hit a later test.
void CancelAllocationFailures();

// While alive, RAND_bytes is answered by `bytes` (its result is RAND_bytes' result); the method
// that was in place before is put back when it ends, on every road out of a test.
class RandomSource {
public:
    using Bytes = std::function<int(unsigned char* buffer, int count)>;
    explicit RandomSource(Bytes bytes);
    ~RandomSource();
    RandomSource(const RandomSource&) = delete;
    RandomSource& operator=(const RandomSource&) = delete;

private:
    const void* _previous;
};
// OpenSSL's own generator answers RAND_bytes.
bool DefaultRandomInPlace();

// Heap blocks watched until they are released: at that moment, were their first `size` bytes all
// zero? One watch at a time; a block is looked at on its first release only.
class ReleaseWatch {
public:
    ReleaseWatch();
    ~ReleaseWatch();
    ReleaseWatch(const ReleaseWatch&) = delete;
    ReleaseWatch& operator=(const ReleaseWatch&) = delete;

    // `name` must outlive the watch (a literal).
    void Watch(const void* block, size_t size, const char* name);
    // The text's own heap buffer over its current length; a text short enough to live inside the
    // string object has no buffer of its own and fails the watch.
    void WatchText(const std::string& text, const char* name);
    int Watched() const;
    // Every watched block was released, and held only zero bytes when it was.
    ::testing::AssertionResult AllReleasedZero() const;
};

}  // namespace StoreTest
