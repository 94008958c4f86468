// SHA-256 of each byte class of a lockstep pass, and base64, both from
// libcrypto. Across machines no byte comparison joins two classes, so they
// are joined by a digest no one can make collide on purpose; XXH64 is kept
// for what it is good at, sorting candidates within one machine.
#include <openssl/evp.h>

#include <new>
#include <string>

#include "dup_stage.h"

namespace zandle {
namespace {

EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

dup_sha256_classes::dup_sha256_classes() {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c) throw std::bad_alloc();
  ctx_.push_back(c);
  if (EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

dup_sha256_classes::~dup_sha256_classes() {
  for (void* c : ctx_) EVP_MD_CTX_free(ctx_of(c));
}

void dup_sha256_classes::split(int32_t from, int32_t to) {
  const size_t t = static_cast<size_t>(to);
  if (ctx_.size() <= t) ctx_.resize(t + 1, nullptr);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c) throw std::bad_alloc();
  ctx_[t] = c;
  if (EVP_MD_CTX_copy_ex(c, ctx_of(ctx_[static_cast<size_t>(from)])) != 1) {
    throw std::bad_alloc();
  }
}

void dup_sha256_classes::update(int32_t cls, const unsigned char* data, size_t len) {
  EVP_DigestUpdate(ctx_of(ctx_[static_cast<size_t>(cls)]), data, len);
}

std::string dup_sha256_classes::hex(int32_t cls) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_of(ctx_[static_cast<size_t>(cls)]), md, &n);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string dup_base64(const unsigned char* data, size_t n) {
  // EVP_EncodeBlock takes an int length: large inputs go in pieces of a
  // multiple of three bytes, which encode without padding in between.
  constexpr size_t kPiece = 3 * (1 << 24);
  std::string out;
  out.resize(4 * ((n + 2) / 3) + 1);
  size_t at = 0;
  for (size_t off = 0; off < n; off += kPiece) {
    const size_t len = n - off < kPiece ? n - off : kPiece;
    at += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[at]),
                                              data + off, static_cast<int>(len)));
  }
  out.resize(at);
  return out;
}

}  // namespace zandle
