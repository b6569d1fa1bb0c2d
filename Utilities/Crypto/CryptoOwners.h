#pragma once
// Owners for the libcrypto objects the UtilCrypto functions make: each is freed exactly once, on
// every road out of the call that made it.

#include "ScopedResource.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

namespace UtilCrypto {
namespace detail {

struct CipherContextTraits {
    using Type = EVP_CIPHER_CTX*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type context) noexcept { EVP_CIPHER_CTX_free(context); }
};

struct DigestContextTraits {
    using Type = EVP_MD_CTX*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type context) noexcept { EVP_MD_CTX_free(context); }
};

struct PKeyTraits {
    using Type = EVP_PKEY*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type key) noexcept { EVP_PKEY_free(key); }
};

// A single BIO or a whole chain: BIO_free_all releases everything pushed behind it.
struct BioChainTraits {
    using Type = BIO*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type bio) noexcept { BIO_free_all(bio); }
};

using UniqueCipherContext = Vellumir::ScopedResource<CipherContextTraits>;
using UniqueDigestContext = Vellumir::ScopedResource<DigestContextTraits>;
using UniquePKey = Vellumir::ScopedResource<PKeyTraits>;
using UniqueBioChain = Vellumir::ScopedResource<BioChainTraits>;

}  // namespace detail
}  // namespace UtilCrypto
