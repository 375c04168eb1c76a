// libgcrypt as a peer for the ARIA benchmark: Debian 13's libgcrypt.so.20,
// unpacked by cmake/libgcrypt.sh, loaded with dlopen. Its interface is the few
// calls below, declared here by their documented signatures; each process holds
// one set of disabled hardware features, given before the version check.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

namespace qzbench {

class Gcrypt {
 public:
  using Handle = void*;
  // Loads the library from QZ_LIBGCRYPT_CACHE (default /var/cache/qz-libgcrypt)
  // with the features named in disable (such as "intel-gfni:intel-avx512", or
  // empty) switched off. On failure why() says what is missing.
  explicit Gcrypt(const char* disable) {
    const char* cache = std::getenv("QZ_LIBGCRYPT_CACHE");
    const std::string lib = std::string(cache != nullptr ? cache : "/var/cache/qz-libgcrypt") +
                            "/root/usr/lib/x86_64-linux-gnu/";
    // Its libgpg-error first, by path: the machine's own may be older than it needs.
    errorLib_ = dlopen((lib + "libgpg-error.so.0").c_str(), RTLD_NOW | RTLD_GLOBAL);
    lib_ = errorLib_ != nullptr ? dlopen((lib + "libgcrypt.so.20").c_str(), RTLD_NOW) : nullptr;
    if (lib_ == nullptr) {
      why_ = std::string("libgcrypt not loaded (") + dlerror() + "; make bench fetches it)";
      return;
    }
    bool found = true;
    const auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib_, name));
      found = found && fn != nullptr;
    };
    sym(control_, "gcry_control");
    sym(checkVersion_, "gcry_check_version");
    sym(mapName_, "gcry_cipher_map_name");
    sym(open_, "gcry_cipher_open");
    sym(setKey_, "gcry_cipher_setkey");
    sym(encrypt_, "gcry_cipher_encrypt");
    sym(decrypt_, "gcry_cipher_decrypt");
    sym(close_, "gcry_cipher_close");
    if (!found) {
      why_ = "libgcrypt lacks a call this benchmark uses";
      return;
    }
    if (*disable != '\0' && control_(kDisableHwf, disable, nullptr) != 0) {
      why_ = std::string("libgcrypt refused to disable ") + disable;
      return;
    }
    version_ = checkVersion_(nullptr);
    control_(kDisableSecmem, 0);
    control_(kInitializationFinished, 0);
    algo_ = mapName_("ARIA256");
    if (algo_ == 0) why_ = "this libgcrypt has no ARIA";
  }
  Gcrypt(const Gcrypt&) = delete;
  Gcrypt& operator=(const Gcrypt&) = delete;
  ~Gcrypt() {
    if (lib_ != nullptr) dlclose(lib_);
    if (errorLib_ != nullptr) dlclose(errorLib_);
  }

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const char* version() const { return version_ != nullptr ? version_ : "?"; }

  // The hardware features it uses, from its configuration report.
  std::string Features() const {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    if (f == nullptr) return "?";
    control_(kPrintConfig, f);
    std::fclose(f);
    std::string all(text, size), found = "?";
    std::free(text);
    const std::size_t at = all.find("hwflist:");
    if (at != std::string::npos) found = all.substr(at + 8, all.find('\n', at) - at - 8);
    return found;
  }

  // The whole call, as qz's: a handle, the key, n bytes in ECB mode, clean-up.
  // False on any error.
  bool Ecb(bool encrypt, const unsigned char* key, const unsigned char* in, unsigned char* out,
           std::size_t n) const {
    Handle h = nullptr;
    if (open_(&h, algo_, kModeEcb, 0) != 0) return false;
    const bool ok =
        setKey_(h, key, 32) == 0 && (encrypt ? encrypt_ : decrypt_)(h, out, n, in, n) == 0;
    close_(h);
    return ok;
  }

 private:
  // Command numbers and the ECB mode number of libgcrypt's interface.
  static constexpr int kDisableSecmem = 37, kInitializationFinished = 38, kPrintConfig = 53,
                       kDisableHwf = 63;
  static constexpr int kModeEcb = 1;

  void* errorLib_ = nullptr;
  void* lib_ = nullptr;
  std::string why_;
  const char* version_ = nullptr;
  int algo_ = 0;
  unsigned (*control_)(int, ...) = nullptr;
  const char* (*checkVersion_)(const char*) = nullptr;
  int (*mapName_)(const char*) = nullptr;
  unsigned (*open_)(Handle*, int, int, unsigned) = nullptr;
  unsigned (*setKey_)(Handle, const void*, std::size_t) = nullptr;
  unsigned (*encrypt_)(Handle, void*, std::size_t, const void*, std::size_t) = nullptr;
  unsigned (*decrypt_)(Handle, void*, std::size_t, const void*, std::size_t) = nullptr;
  void (*close_)(Handle) = nullptr;
};

}  // namespace qzbench
