/*
 * Feeds bytes into one OpenSSL digest context and returns the result as hex; HexDigest sets the
 * context up again, so one object can hash several streams in turn.
 */
#include "base/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace kelvaro::host {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    // A constructor that throws never reaches the destructor, so the context is released here;
    // EVP_MD_CTX_free accepts null.
    EVP_MD_CTX_free(context_);
    throw std::runtime_error("SHA-256 is not available from libcrypto");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::Update(std::string_view bytes) { EVP_DigestUpdate(context_, bytes.data(), bytes.size()); }

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context_, digest, &size);
  EVP_DigestInit_ex(context_, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0x3A becomes "3a".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace kelvaro::host
