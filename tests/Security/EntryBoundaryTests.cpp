// The library's boundary towards the loader and its C hosts: whatever throws inside DllMain or an
// export becomes that function's failure value. The entry's own objects are linked into this
// program and called directly; what throws is an allocation (this program's operator new, armed
// for one thread at a time) or a collaborator handed to the store.

#include "Vellumir.h"

#include "Utilities/CredentialManager/WindowsCredentialManager.h"
#include "Utilities/Crypto/Crypto.h"
#include "Utilities/Crypto/SecretHider.h"
#include "library/support/Singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);

namespace {

// The thread whose allocations fail; 0 when none does. Other threads (the logger's, gtest's) are
// never touched.
std::atomic<DWORD> g_failingThread{0};

}  // namespace

// The blocks come from the process heap rather than malloc: the compiler pairs malloc with free
// itself and warns when it sees this delete's free meet a pointer from new.
void* operator new(std::size_t size)
{
    if (g_failingThread.load(std::memory_order_relaxed) == ::GetCurrentThreadId()) throw std::bad_alloc();
    if (void* block = ::HeapAlloc(::GetProcessHeap(), 0, size != 0 ? size : 1)) return block;
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept
{
    if (block != nullptr) ::HeapFree(::GetProcessHeap(), 0, block);
}

void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace {

// Every allocation of the calling thread fails while one of these lives.
class AllocationsFail {
public:
    AllocationsFail() { g_failingThread.store(::GetCurrentThreadId()); }
    ~AllocationsFail() { Stop(); }
    static void Stop() { g_failingThread.store(0); }
    AllocationsFail(const AllocationsFail&) = delete;
    AllocationsFail& operator=(const AllocationsFail&) = delete;
};

// What one call gave: its result, or that an exception left it.
struct Outcome {
    bool threw = false;
    long long result = -1;
};

template <typename Call>
Outcome RunGuarded(Call&& call)
{
    Outcome outcome;
    try {
        outcome.result = static_cast<long long>(call());
    } catch (...) {
        AllocationsFail::Stop();
        outcome.threw = true;
    }
    AllocationsFail::Stop();
    return outcome;
}

// Long enough that every copy of it is allocated, never kept inside the text object itself.
const std::wstring kSealed(64, L'A');

struct ReadSecretOutcome {
    Outcome call;
    DWORD size = 0;
    bool bufferUntouched = false;
};

ReadSecretOutcome ReadSecretArmed(DWORD sizeIn, const std::function<void()>& arm)
{
    std::vector<uint8_t> buffer(256, 0xAB);
    ReadSecretOutcome out;
    out.size = sizeIn;
    out.call = RunGuarded([&] {
        arm();
        return ReadSecret(kSealed.c_str(), reinterpret_cast<wchar_t*>(buffer.data()), &out.size);
    });
    out.bufferUntouched = buffer == std::vector<uint8_t>(256, 0xAB);
    return out;
}

TEST(EntryBoundary, AnAllocationFailureFailsTheCallInsteadOfLeavingIt)
{
    const struct {
        const char* what;
        std::function<long long()> call;
        long long failure;
    } cases[] = {
        // The load is refused and the trust answers are "no", where the exception would have ended
        // the host.
        {"DllMain attach",
         [] {
             AllocationsFail on;
             return DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
         },
         FALSE},
        {"IsValidQuillfenSignature",
         [] {
             AllocationsFail on;
             return IsValidQuillfenSignature(::GetCurrentProcessId());
         },
         0},
        {"CheckParentProcess",
         [] {
             AllocationsFail on;
             return CheckParentProcess();
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = RunGuarded(c.call);
        EXPECT_FALSE(outcome.threw);
        EXPECT_EQ(outcome.result, c.failure);
    }
}

// The store's collaborators for one test; the ones DllMain hands it are put back afterwards.
class ReadSecretBoundaryTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        AllocationsFail::Stop();
        CSingletonHolder<SecretHider>::GetInstance()->Initialize(std::make_shared<WindowsCredentialManager>(),
                                                                 std::make_shared<UtilCryptoAdapter>());
    }
    static void UseCollaborators(std::shared_ptr<ICredentialManager> credentials, std::shared_ptr<ICrypto> crypto)
    {
        CSingletonHolder<SecretHider>::GetInstance()->Initialize(std::move(credentials), std::move(crypto));
    }
};

class ThrowingCredentialManager : public ICredentialManager {
public:
    bool Write(uint32_t, const std::wstring&, const std::string&) override { throw std::bad_alloc(); }
    bool Read(uint32_t, const std::wstring&, std::string&) override { throw std::bad_alloc(); }
    bool Delete(uint32_t, const std::wstring&) override { throw std::bad_alloc(); }
};

// A credential whose blob has the encrypted-text form (the tag alone), so the store goes on to
// decrypt it.
class TagOnlyCredentialManager : public ICredentialManager {
public:
    bool Write(uint32_t, const std::wstring&, const std::string&) override { return true; }
    bool Read(uint32_t, const std::wstring&, std::string& blob) override
    {
        blob.assign(32, '0');
        return true;
    }
    bool Delete(uint32_t, const std::wstring&) override { return true; }
};

// Opens every sealed text and decrypts every encrypted text: the store password, then a secret of
// 40 units. Made with thenAllocationsFail, the secret's decryption makes the calling thread's
// allocations fail, so the step after the store's reading - the export's own conversion of the
// secret - runs out of memory.
class SecretCrypto : public ICrypto {
public:
    explicit SecretCrypto(bool thenAllocationsFail) : _thenAllocationsFail(thenAllocationsFail) {}

    bool EncryptAESGCM(const std::string&, std::vector<uint8_t>&, std::vector<uint8_t>&, const std::vector<uint8_t>&,
                       const std::vector<uint8_t>&, const std::vector<uint8_t>&) override
    {
        return false;
    }
    bool DecryptAESGCM(const std::vector<uint8_t>&, const std::vector<uint8_t>&, std::string& plainText,
                       const std::vector<uint8_t>&, const std::vector<uint8_t>&, const std::vector<uint8_t>&) override
    {
        if (++_decryptions == 1) {
            plainText = "store password";
        } else {
            plainText.assign(40, 's');
            if (_thenAllocationsFail) g_failingThread.store(::GetCurrentThreadId());
        }
        return true;
    }
    std::vector<uint8_t> GenerateRandomBytes(uint32_t) override { return {}; }
    std::string Base64Encode(const std::vector<uint8_t>&) override { return {}; }
    std::vector<uint8_t> Base64Decode(const std::string&) override { return {}; }
    bool UnprotectData(const std::string&, const std::string&, std::string& data) override
    {
        data.assign(32, '0');
        return true;
    }

private:
    bool _thenAllocationsFail;
    int _decryptions = 0;
};

TEST_F(ReadSecretBoundaryTest, AThrowInsideReturnsZeroWithSizeAndBufferUntouched)
{
    const struct {
        const char* what;
        std::function<void()> prepare;
        std::function<void()> arm;
    } cases[] = {
        {"allocations fail from the start",
         [] { UseCollaborators(std::make_shared<WindowsCredentialManager>(), std::make_shared<UtilCryptoAdapter>()); },
         [] { g_failingThread.store(::GetCurrentThreadId()); }},
        {"the credential store throws",
         [] { UseCollaborators(std::make_shared<ThrowingCredentialManager>(), std::make_shared<UtilCryptoAdapter>()); },
         [] {}},
        {"the secret's conversion runs out of memory",
         [] { UseCollaborators(std::make_shared<TagOnlyCredentialManager>(), std::make_shared<SecretCrypto>(true)); },
         [] {}},
    };
    for (const auto& c : cases) {
        for (DWORD sizeIn : {0u, 200u}) {
            SCOPED_TRACE(std::string(c.what) + ", size " + std::to_string(sizeIn));
            c.prepare();
            const ReadSecretOutcome out = ReadSecretArmed(sizeIn, c.arm);
            EXPECT_FALSE(out.call.threw);
            EXPECT_EQ(out.call.result, 0);
            EXPECT_EQ(out.size, sizeIn);
            EXPECT_TRUE(out.bufferUntouched);
        }
    }
}

TEST_F(ReadSecretBoundaryTest, TheSecretCollaboratorsReadWhenAllocationsWork)
{
    // The last row above fails only because its allocation fails: with the same collaborators and
    // the allocations left alone, the secret reads.
    UseCollaborators(std::make_shared<TagOnlyCredentialManager>(), std::make_shared<SecretCrypto>(false));
    DWORD size = 0;
    EXPECT_FALSE(ReadSecret(kSealed.c_str(), nullptr, &size));
    EXPECT_EQ(size, 82u);  // 40 units and the NUL
}

}  // namespace
