// The signer reading through a stand-in for WinTrust: the records given to each call, and the cases
// that Wine cannot produce with real files (it verifies and reports the primary signature for every
// dwIndex, and accepts expired or untrusted maker certificates, so a failing maker primary beside a
// good maker secondary, or an unreadable primary signer, exist only here).

#include "Utilities/Process/UtilProcess.h"
#include "Utilities/Security/Security.h"
#include "Utilities/Security/SecurityInternal.h"
#include "Utilities/Security/WinTrustSignatureSettings.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <softpub.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The function name that log records from reading one signer carry, in MSVC's spelling for an
// unnamed namespace. The log checks below match on it, so renaming or moving that function breaks
// them.
const char kSignerReading[] = "`anonymous-namespace'::_GetSignerFromhWVTStateData";

enum class Unreadable { None, StateHandle, ProviderData, Signer, ProviderCert, CertContext, NameThrows };

// The verify result and the readability of the signer are set independently: {kOk, L"",
// Unreadable::Signer} verifies and still yields no signer.
struct FakeSignature {
    LONG result;
    std::wstring name;
    Unreadable unreadable = Unreadable::None;
};

// One WinVerifyTrust call as the program handed it over.
struct SeenCall {
    HWND window;
    GUID action;
    // A shallow copy: its pFile and pSignatureSettings point at the caller's records, which may be
    // gone once the call returns. That is why the records behind them are copied into fields of
    // their own.
    VellumirTrust::TrustData data;
    WINTRUST_FILE_INFO file;
    std::wstring path;
    VellumirTrust::SignatureSettings settings;
    CERT_STRONG_SIGN_PARA policy;  // what pCryptoPolicy pointed at during the call, if anything
};

// The platform stand-in: signature i of the fake file is script[i]; state handles, provider data,
// signers and certificates are addresses inside these arrays, so each call can tell which it has.
struct FakeWinTrust {
    // Entry 0 is the primary signature and the rest are secondaries. It needs at least one entry,
    // because the secondary count is size minus one, and at most eight, the length of the arrays
    // below.
    std::vector<FakeSignature> script;
    std::vector<SeenCall> calls;
    CRYPT_PROVIDER_DATA providerData[8]{};
    CRYPT_PROVIDER_SGNR signers[8]{};
    CRYPT_PROVIDER_CERT certs[8]{};
    CERT_CONTEXT contexts[8]{};
    // Only the addresses of these elements matter, as state handles; their values are not read.
    int states[8]{};
    // Off: the platform clears hWVTStateData on close and on a verify that keeps no state. On: it
    // leaves the handle as it was, which nothing in WinTrust's contract rules out.
    bool leavesHandle = false;

    // Turns an address back into its slot number by comparing it with each element: &signers[2]
    // gives 2, while null or a pointer from elsewhere gives -1.
    template <typename T, size_t N>
    static int IndexIn(const T (&items)[N], const void* item)
    {
        for (size_t i = 0; i < N; ++i) {
            if (&items[i] == item) return static_cast<int>(i);
        }
        return -1;
    }
};

FakeWinTrust* g_fake = nullptr;

LONG WINAPI FakeVerify(HWND window, GUID* action, LPVOID data)
{
    auto* trust = static_cast<VellumirTrust::TrustData*>(data);
    // The record is taken before anything is written back, so it shows the handle, count and flags
    // exactly as the caller passed them in.
    SeenCall seen{window, *action, *trust, *trust->pFile, trust->pFile->pcwszFilePath, *trust->pSignatureSettings, {}};
    if (trust->pSignatureSettings->pCryptoPolicy) seen.policy = *trust->pSignatureSettings->pCryptoPolicy;
    g_fake->calls.push_back(seen);
    auto* settings = trust->pSignatureSettings;
    // A close is recorded but reads nothing from the script and leaves the signature settings
    // alone; it can only clear the handle.
    if (trust->dwStateAction == WTD_STATEACTION_CLOSE) {
        if (!g_fake->leavesHandle) trust->hWVTStateData = nullptr;
        return ERROR_SUCCESS;
    }
    // With three scripted signatures the count is 2, the primary not being included. The caller
    // learns it from the first verify and can then ask for dwIndex 1 and 2.
    if (settings->dwFlags & WSS_GET_SECONDARY_SIG_COUNT) {
        settings->cSecondarySigs = static_cast<DWORD>(g_fake->script.size() - 1);
    }
    // at() throws for an index past the script, so a caller that asks for one signature too many
    // is noticed instead of reading a neighbouring slot.
    const auto& signature = g_fake->script.at(settings->dwIndex);
    // The handle is the address of the state slot for this dwIndex, which lets FakeProviderData
    // recover the signature from the handle alone. When no state is kept, the handle is either
    // cleared or left holding whatever the caller passed in.
    if (signature.unreadable != Unreadable::StateHandle) {
        trust->hWVTStateData = &g_fake->states[settings->dwIndex];
    } else if (!g_fake->leavesHandle) {
        trust->hWVTStateData = nullptr;
    }
    return signature.result;
}

// Accepts the -1 from IndexIn and also slots beyond the script, such as slot 5 when two signatures
// are scripted. Both give null, which the callers turn into a failed step.
const FakeSignature* SignatureOf(int index)
{
    return index >= 0 && index < static_cast<int>(g_fake->script.size()) ? &g_fake->script[index] : nullptr;
}

CRYPT_PROVIDER_DATA* WINAPI FakeProviderData(HANDLE state)
{
    const int i = FakeWinTrust::IndexIn(g_fake->states, state);
    const auto* signature = SignatureOf(i);
    if (!signature || signature->unreadable == Unreadable::ProviderData) return nullptr;
    return &g_fake->providerData[i];
}

CRYPT_PROVIDER_SGNR* WINAPI FakeSigner(CRYPT_PROVIDER_DATA* data, DWORD signerIndex, BOOL counterSigner,
                                       DWORD counterIndex)
{
    // These are EXPECT checks because a fatal ASSERT returns without a value, which does not
    // compile in a function that has a result.
    EXPECT_EQ(signerIndex, 0u);
    EXPECT_FALSE(counterSigner);
    EXPECT_EQ(counterIndex, 0u);
    const int i = FakeWinTrust::IndexIn(g_fake->providerData, data);
    const auto* signature = SignatureOf(i);
    if (!signature || signature->unreadable == Unreadable::Signer) return nullptr;
    return &g_fake->signers[i];
}

CRYPT_PROVIDER_CERT* WINAPI FakeCert(CRYPT_PROVIDER_SGNR* signer, DWORD certIndex)
{
    EXPECT_EQ(certIndex, 0u) << "the signer's own certificate heads its chain";
    const int i = FakeWinTrust::IndexIn(g_fake->signers, signer);
    const auto* signature = SignatureOf(i);
    if (!signature || signature->unreadable == Unreadable::ProviderCert) return nullptr;
    // Written on each call, so a slot used by an earlier script cannot leak its context into this
    // one. For CertContext the certificate record itself is present and only its pCert is null,
    // which is a different failure from ProviderCert.
    g_fake->certs[i].pCert = signature->unreadable == Unreadable::CertContext ? nullptr : &g_fake->contexts[i];
    return &g_fake->certs[i];
}

// Follows the two-call pattern of CertGetNameStringW: a null buffer asks for the length including
// the terminator, a second call copies. For "Quillfen, Inc." that length is 14 + 1 = 15.
DWORD WINAPI FakeName(PCCERT_CONTEXT cert, DWORD type, DWORD flags, void* typePara, LPWSTR name, DWORD length)
{
    EXPECT_EQ(type, static_cast<DWORD>(CERT_NAME_SIMPLE_DISPLAY_TYPE));
    EXPECT_EQ(flags, 0u) << "the subject's name, not the issuer's";
    EXPECT_EQ(typePara, nullptr);
    const auto* signature = SignatureOf(FakeWinTrust::IndexIn(g_fake->contexts, cert));
    if (!signature) return 0;
    // The sizing call still succeeds; only the call that brings a buffer throws, so the exception
    // strikes in the middle of the copying.
    if (signature->unreadable == Unreadable::NameThrows && name != nullptr) {
        throw std::runtime_error("name buffer lost");
    }
    const DWORD needed = static_cast<DWORD>(signature->name.size() + 1);
    if (name == nullptr || length == 0) return needed;
    wcsncpy(name, signature->name.c_str(), length);
    return needed;
}

// The image check is the platform's own: these cases judge only the signer reading.
const UtilSecurity::detail::TrustCalls kFakeCalls{&FakeVerify,
                                                  &FakeProviderData,
                                                  &FakeSigner,
                                                  &FakeCert,
                                                  &FakeName,
                                                  UtilSecurity::detail::PlatformTrustCalls().queryInformationProcess};

class SignerSeamTest : public ::testing::Test {
protected:
    void SetUp() override { g_fake = &fake; }
    void TearDown() override { g_fake = nullptr; }

    // Runs the signer reading over a script and returns its result, with the entries in list. The
    // recorded calls are cleared first, so call 0 is the first one of this run.
    bool Signers(std::vector<FakeSignature> script, UtilSecurity::SignerList& list, bool policy = false)
    {
        fake.script = std::move(script);
        fake.calls.clear();
        return UtilSecurity::detail::_GetSignersFromFile(kFakeCalls, kPath, policy, list);
    }

    // Asks the yes-or-no question for the same script format. The path goes in as narrow text
    // here, unlike in Signers.
    bool IsMakerSigned(std::vector<FakeSignature> script)
    {
        fake.script = std::move(script);
        fake.calls.clear();
        return UtilSecurity::detail::_IsQuillfenSignedFile(kFakeCalls, "C:\\fake\\signed.exe");
    }

    const std::wstring kPath = L"C:\\fake\\signed.exe";
    // GoogleTest builds a new fixture object for each test, so a changed leavesHandle or script
    // does not carry over into the next one.
    FakeWinTrust fake;
};

constexpr LONG kOk = ERROR_SUCCESS;
constexpr LONG kUntrustedRoot = static_cast<LONG>(0x800B0109);  // CERT_E_UNTRUSTEDROOT
constexpr LONG kBadDigest = static_cast<LONG>(0x80096010);      // TRUST_E_BAD_DIGEST
const std::wstring kMaker = L"Quillfen, Inc.";
const std::wstring kOther = L"Halvard Tools Ltd";

// Three signatures, each verified and closed, make six calls. The result is true although the last
// signature has an untrusted root, because it follows the primary.
TEST_F(SignerSeamTest, TwoSecondarySignaturesTakeSixCallsWithTheDocumentedRecords)
{
    UtilSecurity::SignerList list;
    EXPECT_TRUE(Signers({{kOk, kMaker}, {kOk, kOther}, {kUntrustedRoot, L"Quillfen, Inc. Labs"}}, list));

    // Fatal, because the checks below index into the recorded calls.
    ASSERT_EQ(fake.calls.size(), 6u);
    const GUID verifyV2 = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    for (size_t i = 0; i < fake.calls.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        const auto& c = fake.calls[i];
        EXPECT_EQ(c.window, static_cast<HWND>(INVALID_HANDLE_VALUE));
        EXPECT_TRUE(IsEqualGUID(c.action, verifyV2));
        EXPECT_EQ(c.data.cbStruct, sizeof(VellumirTrust::TrustData));
        EXPECT_EQ(c.data.pPolicyCallbackData, nullptr);
        EXPECT_EQ(c.data.pSIPClientData, nullptr);
        EXPECT_EQ(c.data.dwUIChoice, 2u);
        EXPECT_EQ(c.data.fdwRevocationChecks, 0u);
        EXPECT_EQ(c.data.dwUnionChoice, 1u);
        EXPECT_EQ(c.data.pwszURLReference, nullptr);
        EXPECT_EQ(c.data.dwProvFlags, 0x1110u);
        EXPECT_EQ(c.data.dwUIContext, 0u);
        EXPECT_EQ(c.file.cbStruct, sizeof(WINTRUST_FILE_INFO));
        EXPECT_EQ(c.path, kPath);
        EXPECT_EQ(c.file.hFile, nullptr);
        EXPECT_EQ(c.file.pgKnownSubject, nullptr);
        EXPECT_EQ(c.settings.cbStruct, sizeof(VellumirTrust::SignatureSettings));
        EXPECT_EQ(c.settings.dwFlags, 3u);
        EXPECT_EQ(c.settings.dwVerifiedSigIndex, 0u);
        EXPECT_EQ(c.settings.pCryptoPolicy, nullptr);
        // verify, close, verify, close, ...: dwIndex 0, 0, 1, 1, 2, 2.
        EXPECT_EQ(c.data.dwStateAction, i % 2 == 0 ? 1u : 2u);
        // Call 3, for example, is odd and so a close, and 3 / 2 = 1 makes it the close of the
        // first secondary.
        EXPECT_EQ(c.settings.dwIndex, i / 2);
        if (i % 2 == 0) {
            EXPECT_EQ(c.data.hWVTStateData, nullptr) << "each verify starts from closed state";
        } else {
            EXPECT_NE(c.data.hWVTStateData, nullptr) << "the close call gets the verify call's state";
        }
    }
    EXPECT_EQ(fake.calls[0].settings.cSecondarySigs, 0u) << "the count starts at 0";

    // Entries come in signature order, and each flag is that signature's own verify result, not
    // the primary's.
    const UtilSecurity::SignerList expected{{kMaker, true}, {kOther, true}, {L"Quillfen, Inc. Labs", false}};
    EXPECT_EQ(list, expected);
}

// Two conditions have to hold together: the primary signature verifies, and the first entry of the
// list is verified and carries exactly the maker's name. An unreadable signer makes no entry, so
// the first entry may come from a secondary.
TEST_F(SignerSeamTest, OnlyTheFirstEntryDecides)
{
    const struct {
        std::vector<FakeSignature> script;
        bool expected;
        const char* why;
    } cases[] = {
        {{{kOk, kMaker}}, true, "the maker primary verifies"},
        {{{kOk, kMaker}, {kOk, kOther}}, true, "a secondary of another maker changes nothing"},
        {{{kOk, kOther}, {kOk, kMaker}}, false, "the maker only as a verified secondary"},
        {{{kUntrustedRoot, kMaker}, {kOk, kMaker}}, false, "the maker primary does not verify (untrusted root)"},
        {{{kBadDigest, kMaker}, {kOk, kMaker}}, false, "the maker primary does not verify (altered file)"},
        {{{kBadDigest, L"", Unreadable::ProviderCert}, {kOk, kMaker}},
         false,
         "the primary does not verify and has no entry: the maker secondary heads the list but cannot count"},
        {{{kOk, L"", Unreadable::Signer}, {kOk, kMaker}},
         true,
         "primary verifies but its signer is unreadable: the maker secondary is the first entry"},
        {{{kOk, L"", Unreadable::ProviderCert}, {kOk, kMaker}}, true, "the same with no provider certificate"},
        {{{kOk, L"", Unreadable::Signer}, {kUntrustedRoot, kMaker}}, false, "the first entry is not verified"},
        {{{kOk, L"", Unreadable::Signer}, {kOk, kOther}}, false, "the first entry names another maker"},
        {{{kOk, L"", Unreadable::Signer}}, false, "no entry at all"},
        {{{kOk, L"Quillfen, Inc"}}, false, "a shorter name"},
        {{{kOk, L"QUILLFEN, INC."}}, false, "another letter case"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(IsMakerSigned(c.script), c.expected);
    }
}

// The overall result is false because the primary fails, yet the list is complete and two
// signatures still cost 2 x 2 = 4 calls.
TEST_F(SignerSeamTest, SecondarySignaturesAreVisitedWhateverThePrimaryResult)
{
    UtilSecurity::SignerList list;
    EXPECT_FALSE(Signers({{kBadDigest, kMaker}, {kOk, kOther}}, list));
    const UtilSecurity::SignerList expected{{kMaker, false}, {kOther, true}};
    EXPECT_EQ(list, expected) << "a failed verify still has its signer read";
    EXPECT_EQ(fake.calls.size(), 4u);
}

TEST_F(SignerSeamTest, EachVerifyCallStartsWithoutState)
{
    // A platform that leaves the closed handle in place, and a secondary verify that keeps no state:
    // a stale handle would be read as that signature's and give the primary signer a second entry.
    fake.leavesHandle = true;
    VellumirTest::LogCapture log;
    UtilSecurity::SignerList list;
    EXPECT_TRUE(Signers({{kOk, kMaker}, {kOk, kOther, Unreadable::StateHandle}, {kOk, kOther}}, list));
    // The signature without state is closed as well, so the count stays at two calls per
    // signature.
    ASSERT_EQ(fake.calls.size(), 6u);
    for (size_t i = 0; i < fake.calls.size(); i += 2) {
        EXPECT_EQ(fake.calls[i].data.hWVTStateData, nullptr) << "verify call " << i / 2;
    }
    // The kOther entry comes from the third signature. Had the second verify started with the
    // primary's handle, FakeProviderData would have found slot 0 again and the list would hold
    // kMaker twice.
    const UtilSecurity::SignerList expected{{kMaker, true}, {kOther, true}};
    EXPECT_EQ(list, expected);
    EXPECT_TRUE(log.Has(spdlog::level::warn, kSignerReading, "hWVTStateData is NULL"))
        << VellumirTest::Describe(log.Records());
}

TEST_F(SignerSeamTest, ProcessZeroIsNeverSigned)
{
    // Through the stand-in every file is the maker's, so this program itself passes...
    fake.script = {{kOk, kMaker}};
    EXPECT_TRUE(UtilSecurity::detail::IsValidQuillfenSignature(kFakeCalls, GetCurrentProcessId()));
    // ...and id 0's module snapshot is this program's own; the id still names no process to trust.
    const std::string ownPath = UtilProcess::GetProcessImagePath(GetCurrentProcessId());
    // Without this check the comparison below could also succeed with two empty paths.
    ASSERT_FALSE(ownPath.empty());
    EXPECT_EQ(UtilProcess::GetProcessImagePath(0), ownPath);

    // Drops the calls made by the passing check above, so that what is recorded from here on
    // belongs to id 0 alone.
    fake.calls.clear();
    VellumirTest::LogCapture log;
    EXPECT_FALSE(UtilSecurity::detail::IsValidQuillfenSignature(kFakeCalls, 0));
    EXPECT_TRUE(fake.calls.empty()) << "nothing is verified for id 0";
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}

TEST_F(SignerSeamTest, EachUnreadableStepWarnsAndMakesNoEntry)
{
    const struct {
        Unreadable step;
        const char* message;
    } cases[] = {
        {Unreadable::StateHandle, "hWVTStateData is NULL"},
        {Unreadable::ProviderData, "Call WTHelperProvDataFromStateData() to get Provider Data failed"},
        {Unreadable::Signer, "Call WTHelperGetProvSignerFromChain() to get Provider Signer failed"},
        {Unreadable::ProviderCert, "Call WTHelperGetProvCertFromChain() to get Provider Certificate failed"},
        {Unreadable::CertContext, "Get Signer Certificate failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A new capture for each case keeps the count of one record below a count for that case
        // only.
        VellumirTest::LogCapture log;
        UtilSecurity::SignerList list;
        // The primary verifies, so the result stays true with an empty list; failing to read a
        // signer is not a failed verify.
        EXPECT_TRUE(Signers({{kOk, kMaker, c.step}}, list));
        EXPECT_TRUE(list.empty());
        EXPECT_TRUE(log.Has(spdlog::level::warn, kSignerReading, c.message)) << VellumirTest::Describe(log.Records());
        // Exactly one record shows that the reading stops at the first broken step and does not go
        // on to warn about the steps after it.
        EXPECT_EQ(log.Records().size(), 1u) << VellumirTest::Describe(log.Records());
    }
}

TEST_F(SignerSeamTest, ExceptionWhileCopyingTheNameIsLoggedAndSkipsTheEntry)
{
    VellumirTest::LogCapture log;
    UtilSecurity::SignerList list;
    // The exception ends only the reading of its own signature: the secondary is still visited and
    // the primary's verify result still counts.
    EXPECT_TRUE(Signers({{kOk, kMaker, Unreadable::NameThrows}, {kOk, kOther}}, list));
    const UtilSecurity::SignerList expected{{kOther, true}};
    EXPECT_EQ(list, expected);
    EXPECT_TRUE(log.Has(spdlog::level::err, kSignerReading, "Get exception name buffer lost"))
        << VellumirTest::Describe(log.Records());
}

TEST_F(SignerSeamTest, StrongSignaturePolicyOnlyWhenAsked)
{
    UtilSecurity::SignerList list;
    Signers({{kOk, kMaker}}, list, true);
    ASSERT_FALSE(fake.calls.empty());
    // Only compared with null, since the record it points at may no longer exist after the call.
    // The contents are checked through the copy that FakeVerify took.
    ASSERT_NE(fake.calls[0].settings.pCryptoPolicy, nullptr);
    const CERT_STRONG_SIGN_PARA& policy = fake.calls[0].policy;
    EXPECT_EQ(policy.cbSize, sizeof(CERT_STRONG_SIGN_PARA));
    EXPECT_EQ(policy.dwInfoChoice, static_cast<DWORD>(CERT_STRONG_SIGN_OID_INFO_CHOICE));
    // The copied record still holds the caller's pointer to the identifier text, so this read
    // relies on that text outliving the call, as a string literal does.
    EXPECT_STREQ(policy.pszOID, szOID_CERT_STRONG_SIGN_OS_1);
}

TEST(ThumbprintTest, IsAlwaysTheEmptyText)
{
    // Filled beforehand, so that an empty result shows the text was cleared and not merely left
    // alone.
    std::wstring thumbprint = L"not empty";
    EXPECT_TRUE(UtilSecurity::_GetThumbprintFromCert(nullptr, thumbprint));
    EXPECT_TRUE(thumbprint.empty());
}

}  // namespace
