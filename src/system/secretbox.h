// The secret box: secrets the panel must use again later (two-factor secrets, SFTP passwords, git
// tokens) are kept in the database only sealed with AES-256-GCM under the key in
// <data dir>/secret.key, which is created on first need and never replaced.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel::system {

// Marks a sealed value; anything without it is a plain value from an earlier release.
inline constexpr std::string_view kSealedPrefix = "enc:v1:";

// Seals text as "enc:v1:" + Base64(nonce | ciphertext | tag). The empty text and text that is
// already sealed come back unchanged without touching the key.
Result<std::string> EncryptSecret(std::string_view text);

// Opens a sealed value. A value without the prefix (the empty one included) is returned as it is,
// without touching the key.
Result<std::string> DecryptSecret(std::string_view stored);

// Forgets the key loaded by this process, so that a test can point the data directory elsewhere.
void forgetSecretKeyForTesting();

}  // namespace korvel::system
