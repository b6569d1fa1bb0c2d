// WindowsCredentialManager against the real Credential Manager of the test prefix. Every test uses
// its own scratch target and removes it again, so a rerun in the same prefix starts clean.

#include "Utilities/CredentialManager/WindowsCredentialManager.h"

#include "FaultInjection.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <wincred.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

using VellumirTest::LogCapture;

namespace {

// The tests of the fixture share this one target, so running them at the same time against the
// same credential store would make them disturb each other.
const std::wstring kScratchTarget = L"Vellumir/StoreTests/Scratch";

// What the release hook saw: the blob as it was at the moment of release.
struct ReleaseObservation {
    int calls = 0;
    // Copies of the bytes, one element per observed release, because the credential's memory is
    // gone once the real CredFree has run.
    std::vector<std::vector<uint8_t>> blobs;
};
// CredFree takes nothing but the buffer, so the hook finds its observation through this pointer.
// Null means that nothing is recorded and the release is only passed on.
ReleaseObservation* g_observation = nullptr;

// Copies the blob first and frees afterwards. It treats the buffer as a single credential, as
// CredReadW returns it, so it does not suit the array from an enumeration. An empty blob adds an
// empty element and still counts as a release.
VOID WINAPI ObservingCredFree(PVOID buffer)
{
    if (g_observation != nullptr && buffer != nullptr) {
        auto* credential = static_cast<PCREDENTIALW>(buffer);
        const uint8_t* blob = credential->CredentialBlob;
        g_observation->blobs.emplace_back(blob, blob + credential->CredentialBlobSize);
        ++g_observation->calls;
    }
    ::CredFree(buffer);
}

const CredentialManager::detail::CredentialCalls kObservingCalls{&ObservingCredFree};

// Switches the recording on for its own lifetime. The observation must outlive it, and two must
// not overlap, because the end of either one sets the shared pointer to null.
class ObserveRelease {
public:
    explicit ObserveRelease(ReleaseObservation& observation) { g_observation = &observation; }
    ~ObserveRelease() { g_observation = nullptr; }

    // The store's read, with the release going through the observing hook.
    bool Read(uint32_t type, const std::wstring& target, std::string& blob)
    {
        return CredentialManager::detail::Read(kObservingCalls, type, target, blob);
    }
};

class CredentialStore : public ::testing::Test {
protected:
    // Removes what an aborted earlier run may have left. The result is ignored, since finding
    // nothing to delete is the normal case.
    void SetUp() override { ::CredDeleteW(kScratchTarget.c_str(), CRED_TYPE_GENERIC, 0); }
    void TearDown() override { ::CredDeleteW(kScratchTarget.c_str(), CRED_TYPE_GENERIC, 0); }

    std::shared_ptr<ICredentialManager> _store = std::make_shared<WindowsCredentialManager>();
};

}  // namespace

TEST_F(CredentialStore, WritesReadsAndOverwritesBytesWithEmbeddedZeros)
{
    LogCapture log;
    // The explicit lengths matter: built from the literal alone, the text would end at its first
    // zero byte, after "a". The five bytes are a, 0, b, 0xff and 0.
    const std::string first("a\0b\xff\0", 5);
    const std::string second("second\0blob", 11);

    ASSERT_TRUE(_store->Write(CRED_TYPE_GENERIC, kScratchTarget, first));
    // Old content that must be replaced, not appended to.
    std::string blob = "stale";
    ASSERT_TRUE(_store->Read(CRED_TYPE_GENERIC, kScratchTarget, blob));
    EXPECT_EQ(blob, first);

    // Writes 11 bytes over the 5 already stored, without a delete in between.
    ASSERT_TRUE(_store->Write(CRED_TYPE_GENERIC, kScratchTarget, second));
    ASSERT_TRUE(_store->Read(CRED_TYPE_GENERIC, kScratchTarget, blob));
    EXPECT_EQ(blob, second);
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}

TEST_F(CredentialStore, WritesTheRecordForThisMachineWithoutUserOrComment)
{
    ASSERT_TRUE(_store->Write(CRED_TYPE_GENERIC, kScratchTarget, "abc"));

    // Reads through the platform directly, because the store's own Read hands out only the blob
    // and not the other fields of the record.
    PCREDENTIALW raw = nullptr;
    ASSERT_TRUE(::CredReadW(kScratchTarget.c_str(), CRED_TYPE_GENERIC, 0, &raw)) << ::GetLastError();
    // Owns the record from here on, so it is freed even if a fatal check below leaves the test
    // early.
    std::unique_ptr<CREDENTIALW, decltype(&::CredFree)> credential(raw, &::CredFree);
    EXPECT_EQ(credential->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
    EXPECT_EQ(credential->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
    EXPECT_EQ(credential->Flags, 0u);
    EXPECT_EQ(std::wstring(credential->TargetName), kScratchTarget);
    EXPECT_TRUE(credential->UserName == nullptr || *credential->UserName == L'\0');
    EXPECT_TRUE(credential->Comment == nullptr || *credential->Comment == L'\0');
    EXPECT_TRUE(credential->TargetAlias == nullptr || *credential->TargetAlias == L'\0');
    EXPECT_EQ(credential->AttributeCount, 0u);
    ASSERT_EQ(credential->CredentialBlobSize, 3u);
    // The blob is counted bytes without a terminator, hence the explicit length and the fatal size
    // check before it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(credential->CredentialBlob), 3), "abc");
}

TEST_F(CredentialStore, MissingCredentialFailsWith1168AndEmptiesTheBlob)
{
    LogCapture log;
    std::string blob = "held before";
    EXPECT_FALSE(_store->Read(CRED_TYPE_GENERIC, kScratchTarget, blob));
    EXPECT_TRUE(blob.empty());
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 1u) << VellumirTest::Describe(records);
    EXPECT_EQ(records[0].level, spdlog::level::err);
    EXPECT_EQ(records[0].function, "WindowsCredentialManager::Read");
    // Compared as a whole, so a change to the wording in the store has to be made here too. 1168
    // is ERROR_NOT_FOUND.
    EXPECT_EQ(records[0].message, "Read crendtial failed, error = 1168");
}

TEST_F(CredentialStore, DeleteCountsAMissingCredentialAsDeleted)
{
    LogCapture log;
    // SetUp has already removed the target, so this delete finds nothing, yet succeeds and logs
    // nothing.
    EXPECT_TRUE(_store->Delete(CRED_TYPE_GENERIC, kScratchTarget));
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());

    ASSERT_TRUE(_store->Write(CRED_TYPE_GENERIC, kScratchTarget, "x"));
    EXPECT_TRUE(_store->Delete(CRED_TYPE_GENERIC, kScratchTarget));
    std::string blob;
    EXPECT_FALSE(_store->Read(CRED_TYPE_GENERIC, kScratchTarget, blob));
    EXPECT_TRUE(log.Has(spdlog::level::err, "WindowsCredentialManager::Read", "Read crendtial failed, error = 1168"));
}

TEST_F(CredentialStore, EmptyBlobReadsBackEmpty)
{
    LogCapture log;
    ASSERT_TRUE(_store->Write(CRED_TYPE_GENERIC, kScratchTarget, ""));
    std::string blob = "stale";
    // An empty credential is a successful read, which sets it apart from a missing one, where Read
    // returns false and logs an error.
    EXPECT_TRUE(_store->Read(CRED_TYPE_GENERIC, kScratchTarget, blob));
    EXPECT_TRUE(blob.empty());
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}

TEST_F(CredentialStore, PlatformCopyIsAllZeroWhenReleased)
{
    // Nine bytes: the six of "s3cr3t", then 0, 1 and 0xfe. Most are not zero, so an all-zero blob
    // at release means they were overwritten.
    const std::string secret("s3cr3t\0\x01\xfe", 9);
    ASSERT_TRUE(_store->Write(CRED_TYPE_GENERIC, kScratchTarget, secret));

    ReleaseObservation seen;
    {
        ObserveRelease hook(seen);
        std::string blob;
        ASSERT_TRUE(hook.Read(CRED_TYPE_GENERIC, kScratchTarget, blob));
        EXPECT_EQ(blob, secret);
    }
    ASSERT_EQ(seen.calls, 1);
    // The hook copies as many bytes as the record's size field says. Were that field cleared too,
    // the copy would be empty and the all-zero check below would hold without proving anything.
    ASSERT_EQ(seen.blobs[0].size(), secret.size());
    EXPECT_TRUE(std::all_of(seen.blobs[0].begin(), seen.blobs[0].end(), [](uint8_t b) { return b == 0; }));

    // Found but empty, and not found: released once and never, respectively.
    ReleaseObservation more;
    {
        ObserveRelease hook(more);
        std::string blob;
        ASSERT_TRUE(_store->Write(CRED_TYPE_GENERIC, kScratchTarget, ""));
        EXPECT_TRUE(hook.Read(CRED_TYPE_GENERIC, kScratchTarget, blob));
        EXPECT_EQ(more.calls, 1);
        ASSERT_TRUE(_store->Delete(CRED_TYPE_GENERIC, kScratchTarget));
        LogCapture quiet;
        EXPECT_FALSE(hook.Read(CRED_TYPE_GENERIC, kScratchTarget, blob));
        // Still 1 from the read before: a failed read obtained no record, so there is nothing to
        // release.
        EXPECT_EQ(more.calls, 1);
    }
}

TEST_F(CredentialStore, PlatformCopyIsAllZeroWhenReleasedAfterCopyingItOutThrows)
{
    // Longer than a text holds without an allocation of its own, so taking the copy allocates.
    std::string secret(300, '\0');
    // Runs through the letters A to Z, 0x41 being 'A': index 27 gives 'B'. No byte is zero, so
    // none can pass for one that was cleared.
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<char>(0x41 + i % 26);
    ASSERT_TRUE(_store->Write(CRED_TYPE_GENERIC, kScratchTarget, secret));

    ReleaseObservation seen;
    {
        ObserveRelease hook(seen);
        std::string blob = "held before";
        // Armed only now, because any earlier allocation on this thread, such as those made by the
        // Write above, would have used the failure up.
        StoreTest::FailNextAllocation();
        EXPECT_THROW(hook.Read(CRED_TYPE_GENERIC, kScratchTarget, blob), std::bad_alloc);
        // If Read had not allocated at all, the failure would still be armed and would strike the
        // next allocation in the test itself.
        StoreTest::CancelAllocationFailures();
        EXPECT_TRUE(blob.empty());
    }
    // The release happens while the exception is on its way out. The hook allocates for its own
    // copy there, which works because the armed failure was already spent.
    ASSERT_EQ(seen.calls, 1);
    ASSERT_EQ(seen.blobs[0].size(), secret.size());
    EXPECT_TRUE(std::all_of(seen.blobs[0].begin(), seen.blobs[0].end(), [](uint8_t b) { return b == 0; }))
        << "the platform's copy was freed holding the blob";
}

TEST_F(CredentialStore, PlatformRefusalsAreLoggedWithTheirCode)
{
    LogCapture log;
    // A domain password needs a user name, and the record carries none.
    EXPECT_FALSE(_store->Write(CRED_TYPE_DOMAIN_PASSWORD, kScratchTarget, "x"));
    const auto writes = log.RecordsOf("WindowsCredentialManager::Write");
    ASSERT_EQ(writes.size(), 1u) << VellumirTest::Describe(log.Records());
    EXPECT_EQ(writes[0].level, spdlog::level::err);
    EXPECT_EQ(writes[0].message, "Write crendtial failed, error = " + std::to_string(ERROR_BAD_USERNAME));

    // An unknown credential type is not "not found": that refusal is reported.
    EXPECT_FALSE(_store->Delete(0xFFFF, kScratchTarget));
    // The capture still holds the record of the failed write, so the records are picked by
    // function before they are counted.
    const auto deletes = log.RecordsOf("WindowsCredentialManager::Delete");
    ASSERT_EQ(deletes.size(), 1u) << VellumirTest::Describe(log.Records());
    EXPECT_EQ(deletes[0].level, spdlog::level::err);
    EXPECT_EQ(deletes[0].message, "Delete crendtial failed, error = " + std::to_string(ERROR_INVALID_PARAMETER));
}
