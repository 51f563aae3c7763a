#include "KeyFileCheck.h"

#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "OpenSslHandles.h"
#include "files/PrivateKeyFiles.h"
#include "x509auth/RegularFile.h"

namespace x509auth_tool {
namespace {

namespace fs = std::filesystem;
namespace lib = quorvant::shared::x509;

std::string Mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool Contains(const std::string& text, const char* what) {
  return text.find(what) != std::string::npos;
}

// PEM encryption markers (PKCS#8 and traditional), or a whole DER
// EncryptedPrivateKeyInfo.
bool IsEncrypted(const std::string& content) {
  if (Contains(content, "-----BEGIN ENCRYPTED PRIVATE KEY-----") ||
      Contains(content, "Proc-Type: 4,ENCRYPTED"))
    return true;
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(content.data());
  const X509SigPtr sig(d2i_X509_SIG(nullptr, &cursor, static_cast<long>(content.size())));
  return sig != nullptr &&
         cursor == reinterpret_cast<const unsigned char*>(content.data()) + content.size();
}

}  // namespace

KeyFileStatus CheckKeyFile(X509* cert, const fs::path& cert_path, const fs::path& key_path) {
  std::error_code error;
  const fs::file_type type = fs::status(key_path, error).type();
  if (type == fs::file_type::not_found || type == fs::file_type::none)
    return {"missing", "no file " + key_path.string()};
  if (type != fs::file_type::regular) return {"unreadable", "not a regular file"};
  if (access(key_path.c_str(), R_OK) != 0) return {"unreadable", std::strerror(errno)};
  // Opened as the library opens it: never blocking, never a huge file.
  std::vector<unsigned char> bytes;
  std::string reason;
  if (!x509auth_common::RegularFile::ReadFile(key_path.string(), bytes, reason))
    return {"unreadable", reason};
  const std::string content(bytes.begin(), bytes.end());
  if (IsEncrypted(content)) return {"encrypted", ""};
  if (!lib::ReadPrivateKeyFromDerOrPemFile(key_path))
    return {"unreadable", "neither a PEM nor a DER private key"};
  // The library's own match: the key it would use, or nothing.
  if (!lib::GetPrivateKeyForX509Cert(cert, cert_path, key_path))
    return {"does-not-match", "the key is not the certificate's key"};
  return {"plain", ""};
}

std::optional<std::string> KeyFileExposure(const fs::path& key_path) {
  struct stat status {};
  if (::stat(key_path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      (status.st_mode & 077) == 0)
    return std::nullopt;
  return "the key file " + key_path.string() + " is open to its group or others (mode " +
         Mode(status.st_mode) + "); ssh refuses such a key: chmod 600 " + key_path.string();
}

std::optional<std::string> WritableFolder(const fs::path& folder, const std::string& holds) {
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      (status.st_mode & 022) == 0)
    return std::nullopt;
  return folder.string() + " can be written by its group or others (mode " + Mode(status.st_mode) +
         "): they can plant or replace " + holds + " there: chmod go-w " + folder.string();
}

}  // namespace x509auth_tool
