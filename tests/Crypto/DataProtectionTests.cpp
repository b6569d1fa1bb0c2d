// Data protection runs for real: Wine implements CryptProtectData and CryptUnprotectData, entropy
// and the local-machine flag included.
#include "Utilities/Crypto/Crypto.h"

#include "CryptoTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>

using VellumirTest::LogCapture;

namespace {

// The platform's error code is the platform's; the record's shape is ours.
::testing::AssertionResult OnlyCriticalWithCode(const LogCapture& log, const std::string& function,
                                                const std::string& prefix)
{
    const auto records = log.Records();
    const std::regex shape(prefix + "[0-9]+");
    if (records.size() == 1 && records[0].level == spdlog::level::critical && records[0].function == function &&
        std::regex_match(records[0].message, shape))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected one critical '" << prefix << "<code>', got "
                                         << VellumirTest::Describe(records);
}

class DataProtection : public ::testing::Test {
protected:
    std::shared_ptr<ICrypto> crypto = std::make_shared<UtilCryptoAdapter>();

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
    const std::string data("secret\0with\xFF" "bytes", 17);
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
    struct Case {
        std::string sealWith, openWith;
    } cases[] = {{"right entropy", "wrong entropy"}, {"right entropy", ""}, {"", "unexpected"}};
    for (const auto& c : cases) {
        const std::string sealed = Seal("payload", c.sealWith);
        LogCapture log;
        std::string opened = "stale";
        EXPECT_FALSE(crypto->UnprotectData(sealed, c.openWith, opened)) << c.sealWith << "/" << c.openWith;
        EXPECT_EQ(opened, "");
        EXPECT_TRUE(OnlyCriticalWithCode(log, "ICrypto::UnprotectData", "Unprotect data failed, error = "));
    }
}

TEST_F(DataProtection, DamagedOrUndecodableTextFails)
{
    auto blob = crypto->Base64Decode(Seal("payload", "entropy"));
    ASSERT_GT(blob.size(), 40u);
    blob[blob.size() - 5] ^= 0x01;  // inside the signature over the content
    const std::string damaged = crypto->Base64Encode(blob);
    for (const std::string& sealed : {damaged, std::string(), std::string("!!!!"), std::string("QUJD")}) {
        LogCapture log;
        std::string opened = "stale";
        EXPECT_FALSE(crypto->UnprotectData(sealed, "entropy", opened)) << sealed;
        EXPECT_EQ(opened, "");
        EXPECT_TRUE(OnlyCriticalWithCode(log, "ICrypto::UnprotectData", "Unprotect data failed, error = "))
            << sealed;
    }
}

TEST_F(DataProtection, EmptyContentOpensToTheWarning)
{
    const std::string sealed = Seal("", "entropy");
    ASSERT_FALSE(sealed.empty());
    LogCapture log;
    std::string opened = "kept";
    EXPECT_FALSE(crypto->UnprotectData(sealed, "entropy", opened));
    EXPECT_EQ(opened, "kept");
    EXPECT_TRUE(CryptoTest::OnlyRecord(log, spdlog::level::warn, "ICrypto::UnprotectData",
                                       "dataBlobOut.cbData is zero"));
}

TEST(ProtectedDataBlob, WipeZeroesInPlaceAndResetReleases)
{
    // The owner of the platform's output: Wipe zeroes the bytes in place; releasing frees them once.
    Vellumir::ProtectedDataBlob owner(true);
    DATA_BLOB* slot = owner.Put();
    slot->cbData = 24;
    slot->pbData = static_cast<BYTE*>(::LocalAlloc(LMEM_FIXED, 24));
    ASSERT_NE(slot->pbData, nullptr);
    std::memset(slot->pbData, 0x5A, 24);
    owner.Wipe();
    for (DWORD i = 0; i < 24; ++i) EXPECT_EQ(owner.Data()[i], 0) << i;
    owner.Reset();
    EXPECT_EQ(owner.Data(), nullptr);
    EXPECT_EQ(owner.Size(), 0u);
}
