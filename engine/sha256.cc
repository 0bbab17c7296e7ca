#include "engine/sha256.h"

#include <openssl/evp.h>

#include <new>

namespace {

// The implementation, looked up once for the process: an implicit look-up on every file
// would take the provider store's lock from every reader.
const EVP_MD* sha256() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? static_cast<const EVP_MD*>(fetched) : EVP_sha256();
  }();
  return md;
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) throw std::bad_alloc();
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::restart() {
  if (EVP_DigestInit_ex(context_, sha256(), nullptr) != 1) throw std::bad_alloc();
  started_ = true;
}

void Sha256::add(const void* data, size_t size) {
  if (!started_) restart();
  EVP_DigestUpdate(context_, data, size);
}

Digest Sha256::finish() {
  if (!started_) restart();
  started_ = false;
  Digest digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(context_, digest.data(), &size);
  return digest;
}
