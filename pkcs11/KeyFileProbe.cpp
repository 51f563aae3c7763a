#include "KeyFileProbe.h"

#include <fcntl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "OpenSslPtr.h"

namespace x509auth_pkcs11 {
namespace {

constexpr std::size_t k_max_key_file = 1 << 20;

bool LooksEncrypted(const std::string& bytes) {
  if (bytes.find("-----BEGIN ") != std::string::npos)
    return bytes.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
           bytes.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes.data());
  X509SigPtr encrypted(d2i_X509_SIG(nullptr, &in, static_cast<long>(bytes.size())));
  return encrypted != nullptr;
}

}  // namespace

bool KeyFileProbe::IsEncrypted(const std::string& path) {
  // O_NONBLOCK: a FIFO planted as a key file must not stall the listing.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    known_.erase(path);
    return false;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::size_t>(status.st_size) > k_max_key_file) {
    close(fd);
    return false;
  }
  Entry entry;
  entry.device = status.st_dev;
  entry.inode = status.st_ino;
  entry.size = status.st_size;
  entry.modified_ns = status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec;
  entry.changed_ns = status.st_ctim.tv_sec * 1000000000LL + status.st_ctim.tv_nsec;
  const auto found = known_.find(path);
  if (found != known_.end() && found->second.device == entry.device &&
      found->second.inode == entry.inode && found->second.size == entry.size &&
      found->second.modified_ns == entry.modified_ns &&
      found->second.changed_ns == entry.changed_ns) {
    close(fd);
    return found->second.encrypted;
  }
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  close(fd);
  bytes.resize(done);
  entry.encrypted = LooksEncrypted(bytes);
  known_[path] = entry;
  return entry.encrypted;
}

}  // namespace x509auth_pkcs11
