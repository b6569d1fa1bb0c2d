// Data protection runs for real: Wine implements CryptProtectData and CryptUnprotectData, entropy
// and the local-machine flag included.
#include "Utilities/Crypto/Crypto.h"

#include "CryptoTestSupport.h"
#include "ImportSwap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

using VellumirTest::ExpectedRecord;
using VellumirTest::ImportSwap;
using VellumirTest::LogCapture;
using VellumirTest::RecordsAre;

namespace {

// The platform's error code is the platform's; the record's shape is ours.
const ExpectedRecord kUnprotectRefused = {spdlog::level::critical,
                                          "ICrypto::UnprotectData",
                                          "Unprotect data failed, error = [0-9]+",
                                          {},
                                          ExpectedRecord::Match::Pattern};

// While alive, every LocalFree of this program is looked at first: were the first `watched` bytes of
// the block all zero when it was released?
class LocalFreeWatch {
public:
    // The swap is made before the body runs, so nothing may release memory through the import
    // until s_real is set at the end. The record starts empty with every new watch.
    explicit LocalFreeWatch(size_t watched) : _swap("kernel32.dll", "LocalFree", reinterpret_cast<void*>(&Watching))
    {
        s_watched = watched;
        s_frees.clear();
        s_real = reinterpret_cast<FreeCall>(_swap.Real());
    }

    // Tests assert this first: without the swap no release would be recorded, and a count would
    // say nothing about the code under test.
    bool Installed() const { return _swap.Installed(); }
    // One entry per released block: true when its watched bytes were all zero.
    static const std::vector<bool>& Frees() { return s_frees; }

private:
    using FreeCall = HLOCAL(WINAPI*)(HLOCAL);

    // Runs in place of LocalFree. It has to read the block before passing it on, since the memory
    // is gone afterwards. A null pointer is passed on without an entry, so the entries count real
    // blocks only.
    static HLOCAL WINAPI Watching(HLOCAL memory)
    {
        if (memory != nullptr) {
            // Stays inside the block when it is smaller than the watched length. With a watched
            // length of 0 the range is empty and all_of gives true, so the entries then serve only
            // as a count.
            const size_t size = std::min<size_t>(::LocalSize(memory), s_watched);
            const auto* bytes = static_cast<const BYTE*>(memory);
            s_frees.push_back(std::all_of(bytes, bytes + size, [](BYTE b) { return b == 0; }));
        }
        return s_real(memory);
    }

    ImportSwap _swap;
    // The replacement is a plain function without an object, so its state has to be static. Two
    // watches alive at once would overwrite each other's state.
    static inline FreeCall s_real = nullptr;
    static inline size_t s_watched = 0;
    static inline std::vector<bool> s_frees;
};

// Wine opens user- and machine-scope blobs alike, and an empty entropy blob like none at all, so
// the arguments are only seen at the program's own CryptProtectData/CryptUnprotectData imports.
// Wine also seals anything it is given: its refusal and an empty sealed blob are played here.
struct PlatformCall {
    // Adds up over the life of a watch, while the other fields describe the latest call.
    int count = 0;
    std::string input;
    bool description = false;  // a description handed in (sealing) or asked for (opening)
    bool entropyGiven = false;
    std::string entropy;
    bool reserved = false;
    bool prompt = false;
    // Starts at a value no test expects, so flags that were never recorded cannot pass for the 0
    // that opening should send.
    DWORD flags = 0xFFFFFFFF;
};

// Stands between the program and the two platform calls: each call is recorded first, then
// forwarded or, for sealing only, answered here. Its state is static because the replacements are
// plain functions, so only one watch may be alive at a time.
class DataProtectionWatch {
public:
    // Platform forwards the call, Refuse fails it with kRefusal as the last error, and EmptyBlob
    // succeeds with zero bytes. The choice affects sealing; opening is forwarded whatever it says.
    enum class Answer { Platform, Refuse, EmptyBlob };
    static constexpr DWORD kRefusal = ERROR_INVALID_DATA;

    explicit DataProtectionWatch(Answer answer = Answer::Platform)
        : _protect("crypt32.dll", "CryptProtectData", reinterpret_cast<void*>(&Protect)),
          _unprotect("crypt32.dll", "CryptUnprotectData", reinterpret_cast<void*>(&Unprotect))
    {
        // Each new watch starts from fresh records, which is why a test can create one per round
        // and expect a count of 1.
        s_answer = answer;
        s_sealing = PlatformCall{};
        s_opening = PlatformCall{};
        s_realProtect = reinterpret_cast<ProtectCall>(_protect.Real());
        s_realUnprotect = reinterpret_cast<UnprotectCall>(_unprotect.Real());
    }

    bool Installed() const { return _protect.Installed() && _unprotect.Installed(); }
    static const PlatformCall& Sealing() { return s_sealing; }
    static const PlatformCall& Opening() { return s_opening; }

private:
    using ProtectCall = decltype(&::CryptProtectData);
    using UnprotectCall = decltype(&::CryptUnprotectData);

    // Copies the bytes instead of keeping the pointers, because the blobs belong to the caller and
    // need not outlive the call. Entropy is copied only when a blob was given, so entropyGiven
    // must be checked before entropy is read.
    static void Note(PlatformCall& call, const DATA_BLOB* in, bool description, const DATA_BLOB* entropy,
                     const void* reserved, const void* prompt, DWORD flags)
    {
        ++call.count;
        call.input.assign(reinterpret_cast<const char*>(in->pbData), in->cbData);
        call.description = description;
        call.entropyGiven = entropy != nullptr;
        if (entropy != nullptr) call.entropy.assign(reinterpret_cast<const char*>(entropy->pbData), entropy->cbData);
        call.reserved = reserved != nullptr;
        call.prompt = prompt != nullptr;
        call.flags = flags;
    }

    static BOOL Played(DATA_BLOB* out)
    {
        if (s_answer == Answer::Refuse) {
            ::SetLastError(kRefusal);
            return FALSE;
        }
        // A success with no bytes still hands over a buffer the caller must release.
        out->cbData = 0;
        // One real byte is allocated although the size is 0, so that a caller who skips the
        // release because of the size can be caught by LocalFreeWatch.
        out->pbData = static_cast<BYTE*>(::LocalAlloc(LPTR, 1));
        return TRUE;
    }

    static BOOL WINAPI Protect(DATA_BLOB* in, LPCWSTR description, DATA_BLOB* entropy, PVOID reserved,
                               CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out)
    {
        // Recorded before the answer is chosen, so refused and empty sealings are counted too.
        Note(s_sealing, in, description != nullptr, entropy, reserved, prompt, flags);
        if (s_answer != Answer::Platform) return Played(out);
        return s_realProtect(in, description, entropy, reserved, prompt, flags, out);
    }

    static BOOL WINAPI Unprotect(DATA_BLOB* in, LPWSTR* description, DATA_BLOB* entropy, PVOID reserved,
                                 CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out)
    {
        Note(s_opening, in, description != nullptr, entropy, reserved, prompt, flags);
        return s_realUnprotect(in, description, entropy, reserved, prompt, flags, out);
    }

    ImportSwap _protect;
    ImportSwap _unprotect;
    static inline Answer s_answer = Answer::Platform;
    static inline PlatformCall s_sealing;
    static inline PlatformCall s_opening;
    static inline ProtectCall s_realProtect = nullptr;
    static inline UnprotectCall s_realUnprotect = nullptr;
};

class DataProtection : public ::testing::Test {
protected:
    std::shared_ptr<ICrypto> crypto = std::make_shared<UtilCryptoAdapter>();

    // Uses EXPECT because the fatal ASSERT macros only work in functions returning void. After a
    // failed sealing the test goes on with whatever text came back.
    std::string Seal(const std::string& data, const std::string& entropy)
    {
        std::string sealed;
        EXPECT_TRUE(crypto->ProtectData(data, entropy, sealed));
        return sealed;
    }
};

}  // namespace

TEST_F(DataProtection, RoundTripsWithAndWithoutEntropy)
{
    // The length is given because the zero byte would end a plain C string: 6 + 1 + 4 + 1 + 5 =
    // 17. The literal is split after \xFF because the 'b' of "bytes" would otherwise be read as
    // another hex digit.
    const std::string data(
        "secret\0with\xFF"
        "bytes",
        17);
    // The three cases are no entropy, printable entropy, and entropy with a zero byte inside,
    // which would be cut to "a" if it were handled as a C string.
    for (const std::string& entropy : {std::string(), std::string("Store-Password16"), std::string("a\0b", 3)}) {
        LogCapture log;
        const std::string sealed = Seal(data, entropy);
        ASSERT_FALSE(sealed.empty());
        EXPECT_EQ(sealed.find_first_of("\r\n"), std::string::npos);  // one line of Base64
        EXPECT_FALSE(crypto->Base64Decode(sealed).empty());

        std::string opened = "stale";
        ASSERT_TRUE(crypto->UnprotectData(sealed, entropy, opened));
        EXPECT_EQ(opened, data);  // exactly the bytes, embedded zero kept, nothing added
        EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
    }
}

TEST_F(DataProtection, WrongOrMissingEntropyFails)
{
    // Covers a different entropy, one left out when opening, and one supplied for data sealed
    // without any. Each must fail the same way, with the output emptied and one critical record.
    struct Case {
        std::string sealWith, openWith;
    } cases[] = {{"right entropy", "wrong entropy"}, {"right entropy", ""}, {"", "unexpected"}};
    for (const auto& c : cases) {
        const std::string sealed = Seal("payload", c.sealWith);
        LogCapture log;
        std::string opened = "stale";
        EXPECT_FALSE(crypto->UnprotectData(sealed, c.openWith, opened)) << c.sealWith << "/" << c.openWith;
        EXPECT_EQ(opened, "");
        EXPECT_TRUE(RecordsAre(log, {kUnprotectRefused}));
    }
}

TEST_F(DataProtection, DamagedOrUndecodableTextFails)
{
    auto blob = crypto->Base64Decode(Seal("payload", "entropy"));
    // Makes sure the index counted back from the end is valid and falls well behind the start of
    // the blob.
    ASSERT_GT(blob.size(), 40u);
    blob[blob.size() - 5] ^= 0x01;  // inside the signature over the content
    const std::string damaged = crypto->Base64Encode(blob);
    // "QUJD" is good Base64 for "ABC" but no sealed blob, while the empty text and "!!!!" do not
    // decode at all. All of them must end in the same record as the damaged blob, so undecodable
    // text has no message of its own.
    for (const std::string& sealed : {damaged, std::string(), std::string("!!!!"), std::string("QUJD")}) {
        LogCapture log;
        std::string opened = "stale";
        EXPECT_FALSE(crypto->UnprotectData(sealed, "entropy", opened)) << sealed;
        EXPECT_EQ(opened, "");
        EXPECT_TRUE(RecordsAre(log, {kUnprotectRefused})) << sealed;
    }
}

TEST_F(DataProtection, EmptyContentOpensToTheWarning)
{
    const std::string sealed = Seal("", "entropy");
    ASSERT_FALSE(sealed.empty());
    LogCapture log;
    std::string opened = "kept";
    // Opening succeeds on the platform's side but yields no bytes, which is reported as false with
    // a warning. Unlike a refusal, this path leaves the caller's text as it was.
    EXPECT_FALSE(crypto->UnprotectData(sealed, "entropy", opened));
    EXPECT_EQ(opened, "kept");
    EXPECT_TRUE(RecordsAre(log, {{spdlog::level::warn, "ICrypto::UnprotectData", "dataBlobOut.cbData is zero"}}));
}

TEST_F(DataProtection, OpenedBytesAreZeroedBeforeThePlatformBufferIsReleased)
{
    // No byte of the content is zero, so zeros found at release can only come from a wipe.
    const std::string data(48, 'S');
    const std::string sealed = Seal(data, "entropy");
    std::string opened;
    {
        // Created after the sealing and ended before the last check, so the one entry expected
        // belongs to the opening alone.
        LocalFreeWatch watch(data.size());
        ASSERT_TRUE(watch.Installed());
        ASSERT_TRUE(crypto->UnprotectData(sealed, "entropy", opened));
        ASSERT_EQ(LocalFreeWatch::Frees().size(), 1u);  // the platform's output, released once
        EXPECT_TRUE(LocalFreeWatch::Frees()[0]) << "opened bytes released without being zeroed";
    }
    // The caller's copy has to be taken before the wipe; in the other order this text would be 48
    // zero bytes.
    EXPECT_EQ(opened, data);
}

TEST_F(DataProtection, PlatformGetsMachineScopeAndEntropyOnlyWhenThereIsSome)
{
    static_assert(CRYPTPROTECT_LOCAL_MACHINE == 4, "sealed blobs must open for any account of the machine");
    const std::string data("machine\0scope", 13);
    for (const std::string& entropy : {std::string(), std::string("Store-Password16"), std::string("a\0b", 3)}) {
        const std::string label = "entropy of " + std::to_string(entropy.size()) + " bytes";
        // A fresh watch for each entropy resets the records, so the counts of 1 below are per
        // round.
        DataProtectionWatch watch;
        ASSERT_TRUE(watch.Installed());
        const std::string sealed = Seal(data, entropy);
        std::string opened;
        ASSERT_TRUE(crypto->UnprotectData(sealed, entropy, opened)) << label;
        EXPECT_EQ(opened, data) << label;

        const PlatformCall& seal = DataProtectionWatch::Sealing();
        ASSERT_EQ(seal.count, 1) << label;
        EXPECT_EQ(seal.input, data) << label;
        EXPECT_EQ(seal.flags, DWORD(CRYPTPROTECT_LOCAL_MACHINE)) << label;
        EXPECT_FALSE(seal.description) << label;

        const PlatformCall& open = DataProtectionWatch::Opening();
        ASSERT_EQ(open.count, 1) << label;
        // The platform must receive the decoded blob, not the Base64 text that the caller passed
        // in.
        EXPECT_EQ(open.input, VellumirTest::AsText(crypto->Base64Decode(sealed))) << label;
        // The machine scope is chosen when sealing; the opening call sends no flags.
        EXPECT_EQ(open.flags, 0u) << label;
        EXPECT_FALSE(open.description) << label;

        for (const PlatformCall* call : {&seal, &open}) {
            // Empty entropy has to arrive as a null pointer and not as a blob of length 0. Results
            // alone cannot tell the two apart here, so the argument itself is checked.
            EXPECT_EQ(call->entropyGiven, !entropy.empty()) << label;
            if (call->entropyGiven) {
                EXPECT_EQ(call->entropy, entropy) << label;
            }
            EXPECT_FALSE(call->reserved) << label;
            EXPECT_FALSE(call->prompt) << label;
        }
    }
}

TEST_F(DataProtection, RefusedSealingIsCriticalAndEmptiesTheSealedText)
{
    DataProtectionWatch watch(DataProtectionWatch::Answer::Refuse);
    ASSERT_TRUE(watch.Installed());
    LogCapture log;
    std::string sealed = "stale";
    EXPECT_FALSE(crypto->ProtectData("payload", "entropy", sealed));
    // A refusal empties the output, so old text cannot be mistaken for a fresh seal; the
    // empty-blob case in the next test keeps it instead.
    EXPECT_EQ(sealed, "");
    EXPECT_TRUE(RecordsAre(log, {{spdlog::level::critical, "ICrypto::ProtectData",
                                  "Protect data failed, error = " + std::to_string(DataProtectionWatch::kRefusal)}}));
}

TEST_F(DataProtection, EmptySealedBlobWarnsKeepsTheSealedTextAndIsReleased)
{
    DataProtectionWatch watch(DataProtectionWatch::Answer::EmptyBlob);
    ASSERT_TRUE(watch.Installed());
    LogCapture log;
    std::string sealed = "kept";
    {
        // A watched length of 0 is enough because only the number of releases matters. The inner
        // scope limits the count to this one call.
        LocalFreeWatch frees(0);
        ASSERT_TRUE(frees.Installed());
        EXPECT_FALSE(crypto->ProtectData("payload", "", sealed));
        EXPECT_EQ(LocalFreeWatch::Frees().size(), 1u) << "the platform's empty output must still be released";
    }
    EXPECT_EQ(sealed, "kept");
    EXPECT_TRUE(RecordsAre(log, {{spdlog::level::warn, "ICrypto::ProtectData", "dataBlobOut.cbData is zero"}}));
}

// Plays the platform's part by filling the slot by hand, then follows the order the opening code
// relies on: fill, wipe, release.
TEST(ProtectedDataBlob, WipeZeroesInPlaceAndResetReleases)
{
    // The owner of the platform's output: Wipe zeroes the bytes in place; releasing frees them once.
    Vellumir::ProtectedDataBlob owner(true);
    DATA_BLOB* slot = owner.Put();
    slot->cbData = 24;
    // Comes from LocalAlloc, as the platform's own output blobs do, so that it can be released
    // with LocalFree. LMEM_FIXED makes the returned handle a usable pointer.
    slot->pbData = static_cast<BYTE*>(::LocalAlloc(LMEM_FIXED, 24));
    ASSERT_NE(slot->pbData, nullptr);
    // A non-zero fill, so the zeros read back below must be the work of Wipe.
    std::memset(slot->pbData, 0x5A, 24);
    owner.Wipe();
    // Reading through the owner is still valid at this point because Wipe keeps the block; after
    // Reset the pointer is null and the size 0.
    for (DWORD i = 0; i < 24; ++i) EXPECT_EQ(owner.Data()[i], 0) << i;
    owner.Reset();
    EXPECT_EQ(owner.Data(), nullptr);
    EXPECT_EQ(owner.Size(), 0u);
}
