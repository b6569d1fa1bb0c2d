// CSingletonHolder: one construction under contention, retry after a throwing constructor, and the
// order of destruction at exit (in a fixture program, since that happens after main returns).

#include "library/support/Singleton.h"

#include "RunProgram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_slowConstructions{0};

class SlowSingleton : public CSingletonHolder<SlowSingleton> {
public:
    SlowSingleton()
    {
        ++g_slowConstructions;
        // Long enough that every racing thread is past the unlocked test while this one builds.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    int value = 42;
};

std::atomic<int> g_throwingAttempts{0};

class ThrowsOnceSingleton : public CSingletonHolder<ThrowsOnceSingleton> {
public:
    ThrowsOnceSingleton()
    {
        if (++g_throwingAttempts == 1) throw std::runtime_error("first construction fails");
    }
};

// True when another thread can take the singleton lock within a generous wait. The probe thread is
// left behind when it cannot, so a leaked lock fails the test instead of hanging the run.
bool LockIsFree()
{
    auto taken = std::make_shared<std::atomic<bool>>(false);
    std::thread([taken] {
        CAutoSingletonLocker probe(&g_SingletonLocker);
        *taken = true;
    }).detach();
    for (int i = 0; i < 1000 && !*taken; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return *taken;
}

}  // namespace

TEST(Singleton, ManyFirstCallersGetOneConstructionAndOnePointer)
{
    constexpr int kThreads = 16;
    std::mutex mutex;
    std::condition_variable start;
    bool go = false;
    std::vector<SlowSingleton*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                start.wait(lock, [&] { return go; });
            }
            seen[i] = CSingletonHolder<SlowSingleton>::GetInstance();
        });
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
    }
    start.notify_all();
    for (auto& t : threads) t.join();

    EXPECT_EQ(g_slowConstructions.load(), 1);
    EXPECT_EQ(std::set<SlowSingleton*>(seen.begin(), seen.end()).size(), 1u);
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0]->value, 42);
    EXPECT_EQ(CSingletonHolder<SlowSingleton>::GetInstance(), seen[0]);
    EXPECT_EQ(g_slowConstructions.load(), 1);
}

TEST(Singleton, LaterCallsTakeNoLock)
{
    SlowSingleton* instance = CSingletonHolder<SlowSingleton>::GetInstance();
    auto fromOther = std::make_shared<std::atomic<SlowSingleton*>>(nullptr);
    std::thread other;
    {
        // With the one lock held here, a call from another thread must still return.
        CAutoSingletonLocker held(&g_SingletonLocker);
        other = std::thread([fromOther] { *fromOther = CSingletonHolder<SlowSingleton>::GetInstance(); });
        for (int i = 0; i < 1000 && *fromOther == nullptr; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(fromOther->load(), instance) << "the accessor waited for the lock";
    }
    other.join();
}

TEST(Singleton, ThrowingConstructorIsRetriedOnTheNextCall)
{
    EXPECT_THROW(CSingletonHolder<ThrowsOnceSingleton>::GetInstance(), std::runtime_error);
    ASSERT_TRUE(LockIsFree()) << "the lock stayed held after the constructor threw";
    ThrowsOnceSingleton* instance = CSingletonHolder<ThrowsOnceSingleton>::GetInstance();
    EXPECT_NE(instance, nullptr);
    EXPECT_EQ(g_throwingAttempts.load(), 2);
    EXPECT_EQ(CSingletonHolder<ThrowsOnceSingleton>::GetInstance(), instance);
    EXPECT_EQ(g_throwingAttempts.load(), 2);
}

TEST(Singleton, InstanceIsDestroyedAtExitWhileTheLockerStillLives)
{
    const VellumirTest::RunResult run =
        VellumirTest::RunProgram(L"\"" + VellumirTest::BesideThisProgram(L"SingletonExitFixture.exe") + L"\"");
    ASSERT_TRUE(run.started) << "CreateProcessW failed: " << run.startError;
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_EQ(run.output, "main returns\ninstance destroyed, locker alive, lock taken\n");
}
