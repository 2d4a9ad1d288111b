// SHA-256 of a stream of bytes, from OpenSSL's libcrypto: what an import
// names a file by, so that the same bytes imported again are known.
#pragma once

#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace kelvaro::host {

class Sha256 {
 public:
  Sha256();  // throws std::runtime_error when libcrypto cannot make one
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  // The digest of all bytes so far, 64 lower-case hex digits; the hash
  // then starts again from nothing.
  std::string HexDigest();

 private:
  evp_md_ctx_st* context_;
};

}  // namespace kelvaro::host
