#pragma once
// One process-wide instance of a class, made on first use under the library's one singleton lock.
//   class Store : public CSingletonHolder<Store>, ... { public: Store(); };
//   Store* store = CSingletonHolder<Store>::GetInstance();

#include <atomic>
#include <mutex>

class CNonCopyable {
public:
    CNonCopyable() = default;
    virtual ~CNonCopyable() = default;

    CNonCopyable(const CNonCopyable&) = delete;
    CNonCopyable& operator=(const CNonCopyable&) = delete;
};

class CSingletonLocker : public CNonCopyable {
public:
    CSingletonLocker() = default;
    ~CSingletonLocker() override = default;

    void Lock() { _mutex.lock(); }
    void Unlock() { _mutex.unlock(); }

private:
    std::mutex _mutex;  // not recursive: a singleton's constructor must not reach any GetInstance
};

// Holds the locker locked for its own lifetime.
class CAutoSingletonLocker : public CNonCopyable {
public:
    explicit CAutoSingletonLocker(CSingletonLocker* locker) : _locker(locker) { _locker->Lock(); }
    ~CAutoSingletonLocker() override { _locker->Unlock(); }

private:
    CSingletonLocker* _locker;
};

// Shared by every CSingletonHolder; made among the library's static constructors, so it outlives
// every instance (those are made later and therefore destroyed earlier at unload).
extern CSingletonLocker g_SingletonLocker;

template <typename T>
class CSingletonHolder : public CNonCopyable {
public:
    ~CSingletonHolder() override = default;

    // Never null. Once the instance exists no lock is taken; a constructor that throws leaves the
    // pointer null, and the next call tries again.
    static T* GetInstance()
    {
        T* instance = _instance.load(std::memory_order_acquire);
        if (instance != nullptr) return instance;

        CAutoSingletonLocker guard(&g_SingletonLocker);
        instance = _instance.load(std::memory_order_acquire);
        if (instance == nullptr) {
            static T object;
            instance = &object;
            // Published only once fully built, so the unlocked read above sees a complete object.
            _instance.store(instance, std::memory_order_release);
        }
        return instance;
    }

private:
    static inline std::atomic<T*> _instance{nullptr};
};
