#pragma once
// Where the secret store keeps its one persistent item: a credential named by a platform credential
// type and a UTF-16 target, whose blob is the bytes of a narrow text.

#include <cstdint>
#include <string>

class ICredentialManager {
public:
    // Creates the credential or replaces the blob of the one with the same type and target.
    virtual bool Write(uint32_t type, const std::wstring& target, const std::string& blob) = 0;
    // The blob is emptied first, whatever the outcome; a missing credential is a failure.
    virtual bool Read(uint32_t type, const std::wstring& target, std::string& blob) = 0;
    // A credential that does not exist counts as deleted.
    virtual bool Delete(uint32_t type, const std::wstring& target) = 0;

    // No virtual destructor: owners hold the concrete type through std::make_shared.
};
