// SHA-256 of each byte class of a lockstep pass, and base64, both from
// libcrypto. Across machines no byte comparison joins two classes, so they
// are joined by a digest no one can make collide on purpose; XXH64 is kept
// for what it is good at, sorting candidates within one machine.
//
// libcrypto is loaded by the first request for a step, not with the
// library: a process that only scans never maps it, which keeps about
// 1.4 MB off its resident memory.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <new>
#include <string>

#include "dup_stage.h"

namespace zandle {
namespace {

#define ZANDLE_STR2(x) #x
#define ZANDLE_STR(x) ZANDLE_STR2(x)
constexpr const char* kCryptoLibrary = "libcrypto.so." ZANDLE_STR(OPENSSL_VERSION_MAJOR);

// The functions used, found in the library loaded at run time.
struct Crypto {
  decltype(&EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&EVP_MD_CTX_copy_ex) md_ctx_copy_ex = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_DigestInit_ex) digest_init_ex = nullptr;
  decltype(&EVP_DigestUpdate) digest_update = nullptr;
  decltype(&EVP_DigestFinal_ex) digest_final_ex = nullptr;
  decltype(&EVP_EncodeBlock) encode_block = nullptr;
  std::string error;  // why it could not be loaded; "" when it was
};

template <typename F>
bool find(void* lib, const char* name, F* out, std::string* error) {
  *out = reinterpret_cast<F>(dlsym(lib, name));
  if (!*out && error->empty()) *error = std::string("cannot load ") + kCryptoLibrary + ": no " + name;
  return *out != nullptr;
}

Crypto load() {
  Crypto c;
  void* lib = dlopen(kCryptoLibrary, RTLD_NOW | RTLD_LOCAL);  // held to the end of the process
  if (!lib) {
    const char* why = dlerror();
    c.error = std::string("cannot load ") + kCryptoLibrary + (why ? std::string(": ") + why : "");
    return c;
  }
  find(lib, "EVP_MD_CTX_new", &c.md_ctx_new, &c.error);
  find(lib, "EVP_MD_CTX_free", &c.md_ctx_free, &c.error);
  find(lib, "EVP_MD_CTX_copy_ex", &c.md_ctx_copy_ex, &c.error);
  find(lib, "EVP_sha256", &c.sha256, &c.error);
  find(lib, "EVP_DigestInit_ex", &c.digest_init_ex, &c.error);
  find(lib, "EVP_DigestUpdate", &c.digest_update, &c.error);
  find(lib, "EVP_DigestFinal_ex", &c.digest_final_ex, &c.error);
  find(lib, "EVP_EncodeBlock", &c.encode_block, &c.error);
  return c;
}

// Loaded once, on first use; thread-safe.
const Crypto& crypto() {
  static const Crypto c = load();
  return c;
}

EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

bool dup_crypto_ready(std::string* why) {
  const Crypto& c = crypto();
  if (!c.error.empty() && why) *why = c.error;
  return c.error.empty();
}

dup_sha256_classes::dup_sha256_classes() {
  if (!dup_crypto_ready(nullptr)) throw std::bad_alloc();  // refused with the request
  EVP_MD_CTX* c = crypto().md_ctx_new();
  if (!c) throw std::bad_alloc();
  ctx_.push_back(c);
  if (crypto().digest_init_ex(c, crypto().sha256(), nullptr) != 1) throw std::bad_alloc();
}

dup_sha256_classes::~dup_sha256_classes() {
  for (void* c : ctx_) crypto().md_ctx_free(ctx_of(c));
}

void dup_sha256_classes::split(int32_t from, int32_t to) {
  const size_t t = static_cast<size_t>(to);
  if (ctx_.size() <= t) ctx_.resize(t + 1, nullptr);
  EVP_MD_CTX* c = crypto().md_ctx_new();
  if (!c) throw std::bad_alloc();
  ctx_[t] = c;
  if (crypto().md_ctx_copy_ex(c, ctx_of(ctx_[static_cast<size_t>(from)])) != 1) {
    throw std::bad_alloc();
  }
}

void dup_sha256_classes::update(int32_t cls, const unsigned char* data, size_t len) {
  crypto().digest_update(ctx_of(ctx_[static_cast<size_t>(cls)]), data, len);
}

std::string dup_sha256_classes::hex(int32_t cls) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  crypto().digest_final_ex(ctx_of(ctx_[static_cast<size_t>(cls)]), md, &n);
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
  if (!dup_crypto_ready(nullptr)) throw std::bad_alloc();  // refused with the request
  std::string out;
  out.resize(4 * ((n + 2) / 3) + 1);
  size_t at = 0;
  for (size_t off = 0; off < n; off += kPiece) {
    const size_t len = n - off < kPiece ? n - off : kPiece;
    at += static_cast<size_t>(crypto().encode_block(reinterpret_cast<unsigned char*>(&out[at]),
                                              data + off, static_cast<int>(len)));
  }
  out.resize(at);
  return out;
}

}  // namespace zandle
