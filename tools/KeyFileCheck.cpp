#include "KeyFileCheck.h"

#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "OpenSslHandles.h"
#include "files/PrivateKeyFiles.h"

namespace x509auth_tool {
namespace {

namespace fs = std::filesystem;
namespace lib = quorvant::shared::x509;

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
  std::ifstream in(key_path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return {"unreadable", "cannot read the file"};
  if (IsEncrypted(content)) return {"encrypted", ""};
  if (!lib::ReadPrivateKeyFromDerOrPemFile(key_path))
    return {"unreadable", "neither a PEM nor a DER private key"};
  // The library's own match: the key it would use, or nothing.
  if (!lib::GetPrivateKeyForX509Cert(cert, cert_path, key_path))
    return {"does-not-match", "the key is not the certificate's key"};
  return {"plain", ""};
}

}  // namespace x509auth_tool
