#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "ForkedChild.h"
#include "RecordedCallbacksTest.h"
#include "SparseFile.h"
#include "TestPki.h"
#include "base/SafeCallbacksWrapper.h"
#include "files/PrivateKeyFiles.h"
#include "x509auth/RegularFile.h"

namespace quorvant::shared::x509 {
namespace {

using namespace x509auth_test;
using test::MakeSparseFile;

// The buffer OpenSSL 3.0 hands to a PEM password callback (PEM_BUFSIZE):
// found by experiment, pinned by the two length tests below.
constexpr int k_pem_password_buffer_size = 1024;

constexpr const char* k_too_long = "Password for [%s] is too long. Max length is [%i]";
constexpr const char* k_cannot_open = "Could not open private key file [%s]. Error message [%s]";
constexpr const char* k_does_not_exist = "Private key file [%s] does not exist";
constexpr const char* k_failed_to_parse = "Failed to parse private key file [%s]";
constexpr const char* k_does_not_match = "Private key file [%s] does not appear to match cert [%s]";

class PrivateKeyFilesTest : public RecordedCallbacksTest {
 protected:
  void SetUp() override {
    key_ = SharedKey(KeyKind::k_rsa);
    cert_ = MakeCert(CertOptions{}, key_.get());
    key_path_ = dir_ / "leaf.pem.key";
    cert_path_ = dir_ / "leaf.pem";
  }
  static bool Same(const EvpPkeyPtr& read, EVP_PKEY* expected) {
    return read && EVP_PKEY_eq(read.get(), expected) == 1;
  }
  std::string KeyPath() const { return key_path_.string(); }
  std::string Prompt() const { return "Enter password for: " + KeyPath(); }
  // The key file read with |first| as the prompt's answer; the right
  // password waits behind it, so a second prompt would succeed.
  EvpPkeyPtr ReadAnswering(const PinAnswer& first) {
    rec().ScriptAnswer(first);
    rec().ScriptAnswer(PinAnswer::Value("s3cret"));
    return ReadPrivateKeyFromPemFile(key_path_);
  }
  void ExpectOnePasswordPrompt() const {
    ASSERT_EQ(rec().Prompts().size(), 1u);
    EXPECT_EQ(rec().Prompts()[0].title, "Enter password");
    EXPECT_EQ(rec().Prompts()[0].prompt, Prompt());
  }

  TempDir dir_;
  TestKey key_;
  TestX509 cert_;
  std::filesystem::path key_path_;
  std::filesystem::path cert_path_;
};

// ---- PEM reading and the password prompt ----

class UnencryptedKeyKinds : public PrivateKeyFilesTest,
                            public ::testing::WithParamInterface<KeyKind> {};

TEST_P(UnencryptedKeyKinds, Pkcs8PemKeyIsReadWithoutPrompt) {
  const TestKey key = SharedKey(GetParam());
  WriteFile(key_path_, KeyToPem(key.get()));
  EXPECT_TRUE(Same(ReadPrivateKeyFromPemFile(key_path_), key.get()));
  EXPECT_TRUE(Same(ReadPrivateKeyFromDerOrPemFile(key_path_), key.get()));
  EXPECT_TRUE(rec().Prompts().empty());
  EXPECT_TRUE(rec().Logs().empty()) << rec().Dump();
}

TEST_P(UnencryptedKeyKinds, Pkcs8DerKeyIsReadAfterPemFailsWithoutPrompt) {
  const TestKey key = SharedKey(GetParam());
  WriteFile(key_path_, KeyToDer(key.get()));
  EXPECT_FALSE(ReadPrivateKeyFromPemFile(key_path_));
  EXPECT_TRUE(Same(ReadPrivateKeyFromDerFile(key_path_), key.get()));
  EXPECT_TRUE(Same(ReadPrivateKeyFromDerOrPemFile(key_path_), key.get()));
  EXPECT_TRUE(rec().Prompts().empty());
  EXPECT_TRUE(rec().Logs().empty()) << rec().Dump();
}

TEST_P(UnencryptedKeyKinds, MatchingKeyIsReturnedForItsCertificateWithoutLog) {
  const TestKey key = SharedKey(GetParam());
  const TestX509 cert = MakeCert(CertOptions{}, key.get());
  WriteFile(key_path_, KeyToPem(key.get()));
  EXPECT_TRUE(Same(GetPrivateKeyForX509Cert(cert.get(), cert_path_, key_path_), key.get()));
  EXPECT_TRUE(rec().Logs().empty()) << rec().Dump();
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnencryptedKeyKinds,
                         ::testing::Values(KeyKind::k_rsa, KeyKind::k_ec, KeyKind::k_rsa_pss,
                                           KeyKind::k_ed25519),
                         [](const auto& info) {
                           switch (info.param) {
                             case KeyKind::k_rsa: return std::string("Rsa");
                             case KeyKind::k_ec: return std::string("Ec");
                             case KeyKind::k_rsa_pss: return std::string("RsaPss");
                             case KeyKind::k_ed25519: return std::string("Ed25519");
                           }
                           return std::string("Unknown");
                         });

class TraditionalKeyKinds : public PrivateKeyFilesTest,
                            public ::testing::WithParamInterface<KeyKind> {};

TEST_P(TraditionalKeyKinds, TraditionalPemKeyIsReadWithoutPrompt) {
  const TestKey key = SharedKey(GetParam());
  WriteFile(key_path_, KeyToTraditionalPem(key.get()));
  EXPECT_TRUE(Same(ReadPrivateKeyFromDerOrPemFile(key_path_), key.get()));
  EXPECT_TRUE(rec().Prompts().empty());
}

TEST_P(TraditionalKeyKinds, TraditionalDerKeyIsDetectedWithoutPrompt) {
  const TestKey key = SharedKey(GetParam());
  WriteFile(key_path_, KeyToTraditionalDer(key.get()));
  EXPECT_TRUE(Same(ReadPrivateKeyFromDerFile(key_path_), key.get()));
  EXPECT_TRUE(Same(ReadPrivateKeyFromDerOrPemFile(key_path_), key.get()));
  EXPECT_TRUE(rec().Prompts().empty());
}

TEST_P(TraditionalKeyKinds, EncryptedTraditionalPemPromptsOnceAndReadsKey) {
  const TestKey key = SharedKey(GetParam());
  WriteFile(key_path_, KeyToTraditionalPem(key.get(), "s3cret"));
  rec().ScriptAnswer(PinAnswer::Value("s3cret"));
  EXPECT_TRUE(Same(ReadPrivateKeyFromPemFile(key_path_), key.get()));
  ExpectOnePasswordPrompt();
  EXPECT_EQ(rec().Releases(), 1);
  EXPECT_EQ(rec().Outstanding(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TraditionalKeyKinds,
                         ::testing::Values(KeyKind::k_rsa, KeyKind::k_ec), [](const auto& info) {
                           return std::string(info.param == KeyKind::k_rsa ? "Rsa" : "Ec");
                         });

TEST_F(PrivateKeyFilesTest, EncryptedPkcs8PemPromptsOnceWithTitleAndPathAndReleasesResult) {
  WriteFile(key_path_, KeyToPem(key_.get(), "s3cret"));
  rec().ScriptAnswer(PinAnswer::Value("s3cret"));
  EXPECT_TRUE(Same(ReadPrivateKeyFromPemFile(key_path_), key_.get()));
  ExpectOnePasswordPrompt();
  EXPECT_EQ(rec().Releases(), 1);
  EXPECT_EQ(rec().Outstanding(), 0);
  EXPECT_TRUE(rec().Logs().empty()) << rec().Dump();
}

TEST_F(PrivateKeyFilesTest, EncryptedPkcs8PemMatchingCertificateIsReturned) {
  WriteFile(key_path_, KeyToPem(key_.get(), "s3cret"));
  rec().ScriptAnswer(PinAnswer::Value("s3cret"));
  EXPECT_TRUE(Same(GetPrivateKeyForX509Cert(cert_.get(), cert_path_, key_path_), key_.get()));
  ExpectOnePasswordPrompt();
  EXPECT_EQ(rec().Outstanding(), 0);
}

TEST_F(PrivateKeyFilesTest, WrongPasswordPromptsOnceThenParseFailureFollowedByOpenSslLine) {
  // OpenSSL 3.0 caches the entered password, so its fallback reader retries
  // with it instead of prompting again.
  WriteFile(key_path_, KeyToPem(key_.get(), "s3cret"));
  rec().ScriptAnswer(PinAnswer::Value("wrong"));
  rec().ScriptAnswer(PinAnswer::Value("s3cret"));  // must never be asked for
  EXPECT_FALSE(GetPrivateKeyForX509Cert(cert_.get(), cert_path_, key_path_));
  ExpectOnePasswordPrompt();
  EXPECT_EQ(rec().Outstanding(), 0);
  const int parse = rec().IndexOf(k_failed_to_parse);
  ASSERT_GE(parse, 0) << rec().Dump();
  EXPECT_TRUE(rec().Has(X509_Auth_LogPriority_Error, k_failed_to_parse,
                        "Failed to parse private key file [" + KeyPath() + "]"));
  // The drain logs exactly one OpenSSL line, after the failure message.
  ASSERT_EQ(rec().Logs().size(), static_cast<std::size_t>(parse) + 2) << rec().Dump();
  const auto& drained = rec().Logs()[parse + 1];
  EXPECT_EQ(drained.priority, X509_Auth_LogPriority_Info);
  EXPECT_EQ(drained.format, "%s");
  EXPECT_NE(drained.text.find("bad decrypt"), std::string::npos) << drained.text;
  EXPECT_EQ(rec().WithFormat(k_cannot_open).size(), 0u);
}

TEST_F(PrivateKeyFilesTest, WrongPasswordOnTraditionalPemPromptsOnce) {
  WriteFile(key_path_, KeyToTraditionalPem(key_.get(), "s3cret"));
  rec().ScriptAnswer(PinAnswer::Value("wrong"));
  rec().ScriptAnswer(PinAnswer::Value("s3cret"));
  EXPECT_FALSE(ReadPrivateKeyFromDerOrPemFile(key_path_));
  ExpectOnePasswordPrompt();
  EXPECT_EQ(rec().Outstanding(), 0);
}

TEST_F(PrivateKeyFilesTest, PasswordFillingOpenSslsWholeBufferIsAccepted) {
  const std::string password(k_pem_password_buffer_size, 'p');
  WriteFile(key_path_, KeyToPem(key_.get(), password.c_str()));
  rec().ScriptAnswer(PinAnswer::Value(password));
  EXPECT_TRUE(Same(ReadPrivateKeyFromPemFile(key_path_), key_.get()));
  ExpectOnePasswordPrompt();
  EXPECT_EQ(rec().Releases(), 1);
  EXPECT_TRUE(rec().WithFormat(k_too_long).empty()) << rec().Dump();
}

TEST_F(PrivateKeyFilesTest, PasswordOneByteLongerThanBufferIsRefusedLoggedOnceAndReleased) {
  const std::string password(k_pem_password_buffer_size + 1, 'p');
  WriteFile(key_path_, KeyToPem(key_.get(), password.c_str()));
  rec().ScriptAnswer(PinAnswer::Value(password));
  rec().ScriptAnswer(PinAnswer::Value(password));
  EXPECT_FALSE(ReadPrivateKeyFromPemFile(key_path_));
  // OpenSSL 3.0 would ask a second time after the refusal; one read asks once.
  ExpectOnePasswordPrompt();
  EXPECT_EQ(rec().Releases(), 1);
  EXPECT_EQ(rec().Outstanding(), 0);
  ASSERT_EQ(rec().WithFormat(k_too_long).size(), 1u) << rec().Dump();
  EXPECT_TRUE(rec().Has(X509_Auth_LogPriority_Error, k_too_long,
                        "Password for [" + KeyPath() + "] is too long. Max length is [" +
                            std::to_string(k_pem_password_buffer_size) + "]"));
}

TEST_F(PrivateKeyFilesTest, TooLongPasswordFallsBackToDerAndFailsToParse) {
  const std::string password(k_pem_password_buffer_size + 1, 'p');
  WriteFile(key_path_, KeyToTraditionalPem(key_.get(), password.c_str()));
  rec().ScriptAnswer(PinAnswer::Value(password));
  EXPECT_FALSE(GetPrivateKeyForX509Cert(cert_.get(), cert_path_, key_path_));
  ExpectOnePasswordPrompt();
  EXPECT_EQ(rec().Outstanding(), 0);
  const int too_long = rec().IndexOf(k_too_long);
  const int parse = rec().IndexOf(k_failed_to_parse);
  ASSERT_GE(too_long, 0) << rec().Dump();
  EXPECT_GT(parse, too_long) << rec().Dump();
}

TEST_F(PrivateKeyFilesTest, EmptyPasswordIsHandedOverAsZeroBytesAndOpensItsKey) {
  // OpenSSL 3.0 takes a zero-length answer as an empty password, not as a
  // refusal.
  WriteFile(key_path_, KeyToPem(key_.get(), ""));
  rec().ScriptAnswer(PinAnswer::Value(""));
  EXPECT_TRUE(Same(ReadPrivateKeyFromPemFile(key_path_), key_.get()));
  ExpectOnePasswordPrompt();
  EXPECT_EQ(rec().Releases(), 1);
  rec().Reset();
  WriteFile(key_path_, KeyToTraditionalPem(key_.get(), ""));
  rec().ScriptAnswer(PinAnswer::Value(""));
  EXPECT_TRUE(Same(ReadPrivateKeyFromPemFile(key_path_), key_.get()));
  ExpectOnePasswordPrompt();
}

TEST_F(PrivateKeyFilesTest, NonZeroStatusIsReleasedAndRefusedWhateverItsText) {
  WriteFile(key_path_, KeyToPem(key_.get(), "s3cret"));
  EXPECT_FALSE(ReadAnswering(PinAnswer::Status(1, "s3cret")));
  ExpectOnePasswordPrompt();
  EXPECT_EQ(rec().Releases(), 1);
  EXPECT_EQ(rec().Outstanding(), 0);
  EXPECT_TRUE(rec().Logs().empty()) << rec().Dump();
}

TEST_F(PrivateKeyFilesTest, CancelledPromptOnTraditionalPemIsAskedOncePerRead) {
  WriteFile(key_path_, KeyToTraditionalPem(key_.get(), "s3cret"));
  EXPECT_FALSE(ReadAnswering(PinAnswer::Status(-1)));
  ExpectOnePasswordPrompt();
  EXPECT_EQ(rec().Releases(), 1);
}

TEST_F(PrivateKeyFilesTest, EachReadPromptsAfresh) {
  // The refusal is remembered for one read only.
  WriteFile(key_path_, KeyToPem(key_.get(), "s3cret"));
  rec().ScriptAnswer(PinAnswer::Status(1));
  EXPECT_FALSE(ReadPrivateKeyFromPemFile(key_path_));
  rec().ScriptAnswer(PinAnswer::Value("s3cret"));
  EXPECT_TRUE(Same(ReadPrivateKeyFromPemFile(key_path_), key_.get()));
  EXPECT_EQ(rec().Prompts().size(), 2u);
  EXPECT_EQ(rec().Releases(), 2);
}

TEST_F(PrivateKeyFilesTest, NullResultIsARefusalWithNothingToRelease) {
  WriteFile(key_path_, KeyToPem(key_.get(), "s3cret"));
  EXPECT_FALSE(ReadAnswering(PinAnswer::NullResult()));
  ExpectOnePasswordPrompt();
  EXPECT_EQ(rec().Releases(), 0);
}

TEST_F(PrivateKeyFilesTest, NullTextWithStatusZeroIsReleasedAndRefused) {
  WriteFile(key_path_, KeyToPem(key_.get(), "s3cret"));
  rec().ScriptAnswer(PinAnswer::NullValue());
  EXPECT_FALSE(ReadPrivateKeyFromPemFile(key_path_));
  ExpectOnePasswordPrompt();
  EXPECT_EQ(rec().Releases(), 1);
  EXPECT_EQ(rec().Outstanding(), 0);
}

TEST_F(PrivateKeyFilesTest, WithoutPinEntryCallbackNothingIsPromptedLoggedOrReleased) {
  SafeCallbacksWrapper::GetInstance().Replace(rec().Callbacks(true, false, true, true));
  WriteFile(key_path_, KeyToPem(key_.get(), "s3cret"));
  EXPECT_FALSE(ReadPrivateKeyFromPemFile(key_path_));
  EXPECT_TRUE(rec().Prompts().empty());
  EXPECT_EQ(rec().Releases(), 0);
  EXPECT_TRUE(rec().Logs().empty()) << rec().Dump();
}

TEST_F(PrivateKeyFilesTest, WithoutReleaseCallbackTheResultIsAbandoned) {
  SafeCallbacksWrapper::GetInstance().Replace(rec().Callbacks(true, true, false, true));
  WriteFile(key_path_, KeyToPem(key_.get(), "s3cret"));
  rec().ScriptAnswer(PinAnswer::Value("s3cret"));
  EXPECT_TRUE(Same(ReadPrivateKeyFromPemFile(key_path_), key_.get()));
  EXPECT_EQ(rec().Releases(), 0);
  EXPECT_EQ(rec().Outstanding(), 1);
}

TEST_F(PrivateKeyFilesTest, ReleaseGoesToTheCallbackInstalledWhenPrompting) {
  // The release callback is copied before the prompt: a host that swaps the
  // callbacks while prompting still gets the result back in the old one.
  static bool swapped;
  swapped = false;
  X509_Auth_Callbacks callbacks = rec().Callbacks();
  static X509_Auth_PinEntryCallback real_prompt;
  real_prompt = callbacks.pin_entry;
  callbacks.pin_entry = [](const char* title, const char* prompt) {
    X509_Auth_PinEntryResult* result = real_prompt(title, prompt);
    X509_Auth_Callbacks without_release = RecordingCallbacks::GetInstance().Callbacks();
    without_release.free_pin_entry_result = nullptr;
    SafeCallbacksWrapper::GetInstance().Replace(without_release);
    swapped = true;
    return result;
  };
  SafeCallbacksWrapper::GetInstance().Replace(callbacks);
  WriteFile(key_path_, KeyToPem(key_.get(), "s3cret"));
  rec().ScriptAnswer(PinAnswer::Value("s3cret"));
  EXPECT_TRUE(Same(ReadPrivateKeyFromPemFile(key_path_), key_.get()));
  EXPECT_TRUE(swapped);
  EXPECT_EQ(rec().Releases(), 1);
}

TEST_F(PrivateKeyFilesTest, PemKeyFollowedByGarbageIsRead) {
  WriteFile(key_path_, KeyToPem(key_.get()) + "\x01\x02trailing junk\n");
  EXPECT_TRUE(Same(ReadPrivateKeyFromDerOrPemFile(key_path_), key_.get()));
}

TEST_F(PrivateKeyFilesTest, PemWithGarbageBodyFailsToParseWithoutPrompt) {
  WriteFile(key_path_,
            "-----BEGIN PRIVATE KEY-----\nZ2FyYmFnZSBnYXJiYWdl\n-----END PRIVATE KEY-----\n");
  EXPECT_FALSE(GetPrivateKeyForX509Cert(cert_.get(), cert_path_, key_path_));
  EXPECT_TRUE(rec().Prompts().empty());
  EXPECT_TRUE(rec().Has(X509_Auth_LogPriority_Error, k_failed_to_parse,
                        "Failed to parse private key file [" + KeyPath() + "]"));
}

TEST_F(PrivateKeyFilesTest, EncryptedDerKeyIsNotDecryptedAndNeverPrompts) {
  WriteFile(key_path_, KeyToEncryptedDer(key_.get(), "s3cret"));
  rec().ScriptAnswer(PinAnswer::Value("s3cret"));
  EXPECT_FALSE(GetPrivateKeyForX509Cert(cert_.get(), cert_path_, key_path_));
  EXPECT_TRUE(rec().Prompts().empty());
  EXPECT_TRUE(rec().Has(X509_Auth_LogPriority_Error, k_failed_to_parse,
                        "Failed to parse private key file [" + KeyPath() + "]"));
}

// ---- bad files ----

TEST_F(PrivateKeyFilesTest, EmptyKeyFileFailsToParseWithOneDrainedLine) {
  WriteFile(key_path_, std::string());
  EXPECT_FALSE(GetPrivateKeyForX509Cert(cert_.get(), cert_path_, key_path_));
  EXPECT_TRUE(rec().Prompts().empty());
  ASSERT_EQ(rec().Logs().size(), 2u) << rec().Dump();
  EXPECT_TRUE(rec().Has(X509_Auth_LogPriority_Error, k_failed_to_parse,
                        "Failed to parse private key file [" + KeyPath() + "]"));
  EXPECT_EQ(rec().Logs()[0].format, k_failed_to_parse);
  EXPECT_EQ(rec().Logs()[1].priority, X509_Auth_LogPriority_Info);
}

TEST_F(PrivateKeyFilesTest, TruncatedDerKeyFailsToParse) {
  Bytes der = KeyToDer(key_.get());
  der.resize(der.size() - 7);
  WriteFile(key_path_, der);
  EXPECT_FALSE(ReadPrivateKeyFromDerFile(key_path_));
  EXPECT_FALSE(GetPrivateKeyForX509Cert(cert_.get(), cert_path_, key_path_));
  EXPECT_TRUE(rec().Has(X509_Auth_LogPriority_Error, k_failed_to_parse,
                        "Failed to parse private key file [" + KeyPath() + "]"));
}

TEST_F(PrivateKeyFilesTest, MissingFileIsReportedByEachReader) {
  const std::string text = "Could not open private key file [" + KeyPath() +
                           "]. Error message [No such file or directory]";
  EXPECT_FALSE(ReadPrivateKeyFromPemFile(key_path_));
  ASSERT_EQ(rec().Logs().size(), 1u) << rec().Dump();
  EXPECT_TRUE(rec().Has(X509_Auth_LogPriority_Error, k_cannot_open, text));
  rec().Reset();
  EXPECT_FALSE(ReadPrivateKeyFromDerFile(key_path_));
  ASSERT_EQ(rec().Logs().size(), 1u) << rec().Dump();
  EXPECT_TRUE(rec().Has(X509_Auth_LogPriority_Error, k_cannot_open, text));
  rec().Reset();
  EXPECT_FALSE(ReadPrivateKeyFromDerOrPemFile(key_path_));
  EXPECT_EQ(rec().WithFormat(k_cannot_open).size(), 2u) << rec().Dump();
}

TEST_F(PrivateKeyFilesTest, MissingKeyFileLogsOnlyDoesNotExistAndLeavesQueueUndrained) {
  ERR_raise(ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH);
  EXPECT_FALSE(GetPrivateKeyForX509Cert(cert_.get(), cert_path_, key_path_));
  ASSERT_EQ(rec().Logs().size(), 1u) << rec().Dump();
  EXPECT_TRUE(rec().Has(X509_Auth_LogPriority_Error, k_does_not_exist,
                        "Private key file [" + KeyPath() + "] does not exist"));
  EXPECT_NE(ERR_peek_last_error(), 0u);
}

TEST_F(PrivateKeyFilesTest, DirectoryAsKeyFileGivesEmptyHandleWithoutException) {
  // A directory opens for reading, so the PEM attempt fails quietly; the DER
  // reader reports it as unopenable instead of sizing a buffer from it.
  std::filesystem::create_directories(key_path_);
  EvpPkeyPtr der, key;
  EXPECT_NO_THROW(der = ReadPrivateKeyFromDerFile(key_path_));
  EXPECT_FALSE(der);
  rec().Reset();
  EXPECT_NO_THROW(key = GetPrivateKeyForX509Cert(cert_.get(), cert_path_, key_path_));
  EXPECT_FALSE(key);
  EXPECT_TRUE(rec().Prompts().empty());
  const int cannot_open = rec().IndexOf(k_cannot_open);
  const int parse = rec().IndexOf(k_failed_to_parse);
  ASSERT_GE(cannot_open, 0) << rec().Dump();
  EXPECT_GT(parse, cannot_open);
  EXPECT_TRUE(rec().Has(
      X509_Auth_LogPriority_Error, k_cannot_open,
      "Could not open private key file [" + KeyPath() + "]. Error message [Is a directory]"));
  EXPECT_EQ(rec().WithFormat(k_cannot_open).size(), 1u) << rec().Dump();
}

TEST_F(PrivateKeyFilesTest, FifoIsRefusedByEachReaderWithoutWaitingForAWriter) {
  // Opening a FIFO for reading waits for a writer, and none comes: the
  // readers run in a child whose alarm would end such a wait.
  ASSERT_EQ(mkfifo(key_path_.c_str(), 0600), 0);
  const std::string report = x509auth_test::RunInChild(
      [&] {
        rec().Reset();
        std::string outcome = ReadPrivateKeyFromPemFile(key_path_) ? "key " : "none ";
        outcome += ReadPrivateKeyFromDerFile(key_path_) ? "key\n" : "none\n";
        for (const auto& entry : rec().Logs())
          outcome += std::to_string(entry.priority) + " " + entry.text + "\n";
        return outcome;
      },
      {false, 20});
  const std::string line = std::to_string(X509_Auth_LogPriority_Error) +
                           " Could not open private key file [" + KeyPath() +
                           "]. Error message [not a regular file]\n";
  EXPECT_EQ(report, "none none\n" + line + line);
}

TEST_F(PrivateKeyFilesTest, TwoGigabyteKeyFileIsNamedInOneLineAndNeverRead) {
  MakeSparseFile(key_path_, 2LL * 1024 * 1024 * 1024);
  EXPECT_FALSE(GetPrivateKeyForX509Cert(cert_.get(), cert_path_, key_path_));
  ASSERT_EQ(rec().Logs().size(), 2u) << rec().Dump();
  EXPECT_TRUE(rec().Has(X509_Auth_LogPriority_Error, k_cannot_open,
                        "Could not open private key file [" + KeyPath() +
                            "]. Error message [larger than 4 MiB (2147483648 bytes)]"));
  EXPECT_EQ(rec().Logs()[1].format, k_failed_to_parse);
  EXPECT_EQ(rec().Logs()[1].text, "Failed to parse private key file [" + KeyPath() + "]");
  EXPECT_TRUE(rec().Prompts().empty());
}

TEST_F(PrivateKeyFilesTest, EachReaderNamesAKeyFileTooLarge) {
  MakeSparseFile(key_path_, 2LL * 1024 * 1024 * 1024);
  EXPECT_FALSE(ReadPrivateKeyFromDerOrPemFile(key_path_));
  const std::string text = "Could not open private key file [" + KeyPath() +
                           "]. Error message [larger than 4 MiB (2147483648 bytes)]";
  ASSERT_EQ(rec().WithFormat(k_cannot_open).size(), 2u) << rec().Dump();
  EXPECT_EQ(rec().WithFormat(k_cannot_open)[0].text, text);
  EXPECT_EQ(rec().WithFormat(k_cannot_open)[1].text, text);
}

TEST_F(PrivateKeyFilesTest, LinkToDevZeroAsKeyFileIsNotReadAndFailsToParse) {
  std::filesystem::create_symlink("/dev/zero", key_path_);
  const std::string report = x509auth_test::RunInChild(
      [&] {
        rec().Reset();
        std::string outcome =
            GetPrivateKeyForX509Cert(cert_.get(), cert_path_, key_path_) ? "key\n" : "none\n";
        for (const auto& entry : rec().Logs()) outcome += entry.text + "\n";
        return outcome;
      },
      {false, 20});
  EXPECT_EQ(report, "none\nFailed to parse private key file [" + KeyPath() + "]\n");
}

TEST_F(PrivateKeyFilesTest, KeyFileOfExactlyFourMebibytesIsReadAndOneByteMoreIsRefused) {
  const std::string pem = KeyToPem(key_.get());
  std::string content = pem + std::string(x509auth_common::k_max_file_bytes - pem.size(), '\n');
  WriteFile(key_path_, content);
  EXPECT_TRUE(Same(GetPrivateKeyForX509Cert(cert_.get(), cert_path_, key_path_), key_.get()))
      << rec().Dump();
  EXPECT_TRUE(rec().Logs().empty()) << rec().Dump();
  content += '\n';
  WriteFile(key_path_, content);
  EXPECT_FALSE(GetPrivateKeyForX509Cert(cert_.get(), cert_path_, key_path_));
  EXPECT_TRUE(rec().Has(X509_Auth_LogPriority_Error, k_cannot_open,
                        "Could not open private key file [" + KeyPath() +
                            "]. Error message [larger than 4 MiB (4194305 bytes)]"))
      << rec().Dump();
}

TEST_F(PrivateKeyFilesTest, KeyPathThatIsAFifoIsRefusedWithoutWaitingForAWriter) {
  // Opening a FIFO for reading waits for a writer; none will come, and the
  // request must not hang on it.
  ASSERT_EQ(mkfifo(key_path_.c_str(), 0600), 0);
  EXPECT_FALSE(GetPrivateKeyForX509Cert(cert_.get(), cert_path_, key_path_));
  ASSERT_EQ(rec().Logs().size(), 1u) << rec().Dump();
  EXPECT_EQ(rec().Logs()[0].priority, X509_Auth_LogPriority_Error);
  EXPECT_EQ(rec().Logs()[0].format, "Failed to parse private key file [%s]");
  EXPECT_EQ(rec().Logs()[0].text, "Failed to parse private key file [" + KeyPath() + "]");
  EXPECT_TRUE(rec().Prompts().empty());
}

TEST_F(PrivateKeyFilesTest, KeyOfAnotherCertificateIsRefusedWithMatchMessageAndDrain) {
  const TestKey other = SharedKey(KeyKind::k_rsa, 1);
  WriteFile(key_path_, KeyToPem(other.get()));
  EXPECT_FALSE(GetPrivateKeyForX509Cert(cert_.get(), cert_path_, key_path_));
  ASSERT_EQ(rec().Logs().size(), 2u) << rec().Dump();
  EXPECT_EQ(rec().Logs()[0].priority, X509_Auth_LogPriority_Error);
  EXPECT_EQ(rec().Logs()[0].format, k_does_not_match);
  EXPECT_EQ(rec().Logs()[0].text, "Private key file [" + KeyPath() +
                                      "] does not appear to match cert [" + cert_path_.string() +
                                      "]");
  EXPECT_EQ(rec().Logs()[1].priority, X509_Auth_LogPriority_Info);
  EXPECT_NE(rec().Logs()[1].text.find("key values mismatch"), std::string::npos)
      << rec().Logs()[1].text;
}

TEST_F(PrivateKeyFilesTest, KeyOfAnotherAlgorithmIsRefused) {
  const TestKey ec = SharedKey(KeyKind::k_ec);
  WriteFile(key_path_, KeyToPem(ec.get()));
  EXPECT_FALSE(GetPrivateKeyForX509Cert(cert_.get(), cert_path_, key_path_));
  EXPECT_EQ(rec().WithFormat(k_does_not_match).size(), 1u) << rec().Dump();
}

TEST_F(PrivateKeyFilesTest, FileSystemErrorIsLoggedAsItsTextAndGivesEmptyHandle) {
  // A symlink loop makes the existence check itself fail.
  std::filesystem::create_symlink(dir_ / "b", dir_ / "a");
  std::filesystem::create_symlink(dir_ / "a", dir_ / "b");
  EvpPkeyPtr key;
  EXPECT_NO_THROW(key = GetPrivateKeyForX509Cert(cert_.get(), cert_path_, dir_ / "a"));
  EXPECT_FALSE(key);
  ASSERT_EQ(rec().Logs().size(), 1u) << rec().Dump();
  EXPECT_EQ(rec().Logs()[0].priority, X509_Auth_LogPriority_Error);
  EXPECT_EQ(rec().Logs()[0].format, "%s");
  EXPECT_NE(rec().Logs()[0].text.find("Too many levels of symbolic links"), std::string::npos)
      << rec().Logs()[0].text;
}

TEST_F(PrivateKeyFilesTest, FileSystemErrorDrainsQueuedOpenSslError) {
  std::filesystem::create_symlink(dir_ / "b", dir_ / "a");
  std::filesystem::create_symlink(dir_ / "a", dir_ / "b");
  ERR_raise(ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH);
  EXPECT_FALSE(GetPrivateKeyForX509Cert(cert_.get(), cert_path_, dir_ / "a"));
  ASSERT_EQ(rec().Logs().size(), 2u) << rec().Dump();
  EXPECT_EQ(rec().Logs()[0].format, "%s");
  EXPECT_NE(rec().Logs()[1].text.find("key values mismatch"), std::string::npos);
}

}  // namespace
}  // namespace quorvant::shared::x509
