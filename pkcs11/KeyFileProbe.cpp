#include "KeyFileProbe.h"

#include <errno.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "Log.h"
#include "OpenSslPtr.h"
#include "x509auth/RegularFile.h"

namespace x509auth_pkcs11 {
namespace {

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
  // A file known and unchanged is answered from its status alone: opening
  // each of a thousand key files at every search cost more than the rest.
  if (const auto known = known_.find(path); known != known_.end()) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        known->second.identity == x509auth_common::FileIdentity::Of(status))
      return known->second.encrypted;
  }
  // Opened without blocking and checked on the descriptor: a FIFO or a
  // device planted as a key file must not stall or flood the listing.
  x509auth_common::RegularFile file = x509auth_common::RegularFile::Open(path);
  if (!file.IsOpen()) {
    known_.erase(path);
    // A key file that is not there is the library's to report; anything
    // else is said once, not at every listing.
    if (file.WhyRefused() == x509auth_common::RegularFile::Refusal::k_open_failed &&
        file.Error() == ENOENT) {
      refused_.erase(path);
      return false;
    }
    const std::string reason = file.Reason();
    std::string& said = refused_[path];
    if (reason != said)
      LogLine(LogLevel::k_warning, "key file %s skipped: %s", path.c_str(), reason.c_str());
    said = reason;
    return false;
  }
  refused_.erase(path);
  Entry entry;
  entry.identity = x509auth_common::FileIdentity::Of(file.Status());
  const auto found = known_.find(path);
  if (found != known_.end() && found->second.identity == entry.identity)
    return found->second.encrypted;
  std::vector<unsigned char> bytes;
  if (!file.ReadAll(bytes)) {
    known_.erase(path);
    return false;
  }
  entry.encrypted = LooksEncrypted(std::string(bytes.begin(), bytes.end()));
  known_[path] = entry;
  return entry.encrypted;
}

}  // namespace x509auth_pkcs11
