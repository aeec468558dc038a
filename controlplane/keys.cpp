/*
 * Supplies the service's secret and the two keyed primitives that work on byte strings. The master
 * key is read from the data directory, or drawn at random and published there in one step when no
 * file exists. The HKDF and HMAC functions keep no state and take whatever key the caller passes,
 * so they do not depend on the loader. Results are raw bytes that may contain zeros, and failures
 * surface as Error.
 */
#include "keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "util/error.hpp"

namespace quenza::cp {

namespace {

constexpr std::size_t kMasterKeyBytes = 32;

std::string read_key_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("Cannot read the key file " + path.string());
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The size must match exactly: a file of 33 bytes, say with a newline added by an editor, is
  // refused. It is not replaced by a new key either.
  if (key.size() != kMasterKeyBytes) throw Error("The key file " + path.string() + " is damaged");
  return key;
}

}  // namespace

std::string load_or_create_master_key(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "master.key";
  if (std::filesystem::exists(path)) return read_key_file(path);

  std::string key(kMasterKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
    throw Error("The random number generator failed");
  // Written under a temporary name and linked into place, so a crash leaves
  // no short key behind and two starts at once agree on one key.
  const auto temp = data_dir / ("master.key.tmp-" + std::to_string(::getpid()));
  // The mode applies from creation, and the later hard link names the same file, so master.key has
  // it too. O_TRUNC empties a leftover from an earlier process with the same id.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("Cannot create the key file " + path.string());
  // A short write counts as failure, and fsync puts the bytes on disk before the final name can
  // exist.
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  // close() stands on the left of && so that the descriptor is released even when the write
  // failed.
  ok = ::close(fd) == 0 && ok;
  // Unlike rename(), link() fails when the target exists, so a key already in place is not
  // overwritten.
  if (ok && ::link(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    if (errno == EEXIST) return read_key_file(path);
    throw Error("Cannot create the key file " + path.string());
  }
  ::unlink(temp.c_str());
  if (!ok) throw Error("Cannot create the key file " + path.string());
  return key;
}

std::string hkdf_sha256(std::string_view key, std::string_view salt, std::string_view info, std::size_t length) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  EVP_PKEY_CTX_free);
  std::string out(length, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes derived, hence the
  // comparison at the end of the chain.
  std::size_t out_len = length;
  auto bytes = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  // The chain stops at the first failure, so a null context is not used. HKDF with SHA-256 yields
  // at most 255 * 32 = 8160 bytes; a larger `length` ends in the Error.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), bytes(salt), static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), bytes(key), static_cast<int>(key.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), bytes(info), static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &out_len) <= 0 ||
      out_len != length)
    throw Error("Key derivation failed");
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &len))
    throw Error("HMAC failed");
  return std::string(reinterpret_cast<const char*>(digest), len);
}

}  // namespace quenza::cp
