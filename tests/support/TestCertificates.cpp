/*
 * Builds two small certificate hierarchies in memory and writes them as PEM files into a fresh
 * temporary directory. The constructor makes the keys and certificates first, a CA ahead of what
 * it signs, and writes the files afterwards. Every path derives from FDirectory, which is
 * therefore set before the first write. The helpers turn OpenSSL failures into exceptions through
 * Fail, and the constructor removes the directory before it passes one on.
 */
#include "tests/support/TestCertificates.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#if KORVAN_HAVE_OPENSSL
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#endif

namespace korvan::test {

#if KORVAN_HAVE_OPENSSL

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

[[noreturn]] void Fail(const std::string& what) {
  std::string reason = "unknown reason";
  // Empties OpenSSL's per-thread error queue and keeps the newest entry as the reason, so a later
  // failure cannot report an error left over from this one.
  while (const unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    reason = text;
  }
  throw std::runtime_error("test certificates: " + what + ": " + reason);
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) Fail("EC key generation");
  return key;
}

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  // No configuration database is attached, so value has to be complete in itself and cannot refer
  // to a section of a configuration file.
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) Fail(std::string("extension ") + value);
  // X509_add_ext appends a copy (-1 is the end), so the extension is freed here whether or not
  // adding it worked.
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  if (added != 1) Fail(std::string("adding extension ") + value);
}

enum class Kind { CA, Server, Client };

// A certificate for Key named CommonName, signed by Issuer with IssuerKey (both null: itself).
Certificate MakeCertificate(Kind kind, const char* commonName, EVP_PKEY* key, X509* issuer,
                            EVP_PKEY* issuerKey) {
  Certificate certificate(X509_new(), &X509_free);
  if (!certificate) Fail("X509_new");
  X509* x = certificate.get();
  const std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), &BN_free);
  // The serial is a random non-negative number of at most 63 bits, which fits in eight bytes. The
  // chain stops at the first failure, so a null serial never reaches BN_rand. The validity times
  // are offsets in seconds from now: -3600 tolerates a peer whose clock is somewhat behind, 24 *
  // 3600 is 86400.
  if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) == nullptr ||
      X509_set_version(x, X509_VERSION_3) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(x), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600) == nullptr ||
      X509_set_pubkey(x, key) != 1) {
    Fail("certificate fields");
  }
  // The name still belongs to the certificate, so the entries added below change x directly and
  // nothing is freed or set back.
  X509_NAME* name = X509_get_subject_name(x);
  const auto text = [](const char* value) { return reinterpret_cast<const unsigned char*>(value); };
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, text("korvan tests"), -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, text(commonName), -1, -1, 0) != 1) {
    Fail("subject name");
  }
  // A self-signed certificate copies its own subject as issuer, so the subject name has to be
  // complete before this point.
  X509* signer = issuer != nullptr ? issuer : x;
  if (X509_set_issuer_name(x, X509_get_subject_name(signer)) != 1) Fail("issuer name");
  // "hash" is computed from the public key set above. "keyid" copies the signer's subject key
  // identifier, which for a self-signed certificate is the one added on this line, so the two must
  // stay in this order.
  AddExtension(x, signer, NID_subject_key_identifier, "hash");
  AddExtension(x, signer, NID_authority_key_identifier, "keyid");
  switch (kind) {
    case Kind::CA:
      AddExtension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
      AddExtension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
      break;
    case Kind::Server:
      AddExtension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
      AddExtension(x, signer, NID_key_usage, "critical,digitalSignature");
      AddExtension(x, signer, NID_ext_key_usage, "serverAuth");
      // Clients match an IP address against the IP entries, not against DNS names, so both
      // loopback addresses are listed beside localhost.
      AddExtension(x, signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
      break;
    case Kind::Client:
      AddExtension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
      AddExtension(x, signer, NID_key_usage, "critical,digitalSignature");
      AddExtension(x, signer, NID_ext_key_usage, "clientAuth");
      break;
  }
  // Signing comes last because the signature covers all the fields and extensions above. X509_sign
  // returns the signature's length, hence the test for a positive result and not for 1.
  if (X509_sign(x, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) <= 0) Fail("signing");
  return certificate;
}

enum class KeyFormat { Plain, Encrypted, TraditionalEncrypted };

// Writes one object per file: the certificate when it is not null, otherwise the key. The format
// matters only for a key. The file is closed when the BIO goes out of scope, so it is complete for
// readers once the function has returned.
void WritePem(const std::string& path, X509* certificate, EVP_PKEY* key,
              KeyFormat format = KeyFormat::Plain) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "w"), &BIO_free);
  if (!file) Fail("cannot write " + path);
  const auto password = reinterpret_cast<const unsigned char*>(TestCertificates::KeyPassword);
  const int length = static_cast<int>(std::strlen(TestCertificates::KeyPassword));
  int written = 0;
  if (certificate != nullptr) {
    written = PEM_write_bio_X509(file.get(), certificate);
  } else if (format == KeyFormat::Encrypted) {
    written = PEM_write_bio_PrivateKey(file.get(), key, EVP_aes_256_cbc(), password, length,
                                       nullptr, nullptr);
  } else if (format == KeyFormat::TraditionalEncrypted) {
    written = PEM_write_bio_PrivateKey_traditional(file.get(), key, EVP_aes_256_cbc(), password,
                                                   length, nullptr, nullptr);
  } else {
    // Without a cipher the key is written unencrypted, and no password is needed to load it.
    written = PEM_write_bio_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  if (written != 1) Fail("cannot write " + path);
}

}  // namespace

TestCertificates::TestCertificates() {
  // mkdtemp replaces the X characters in place, which is why the pattern is a mutable string, and
  // creates the directory accessible to its owner only.
  std::string pattern = (std::filesystem::temp_directory_path() / "korvan-tls-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  FDirectory = pattern;
  // The destructor does not run for an object whose constructor throws, so the directory has to be
  // removed here. The error_code overload keeps a failed removal from replacing the original
  // exception.
  try {
    const Key caKey = NewKey();
    const Certificate ca =
        MakeCertificate(Kind::CA, "korvan test CA", caKey.get(), nullptr, nullptr);
    const Key serverKey = NewKey();
    const Certificate server =
        MakeCertificate(Kind::Server, "127.0.0.1", serverKey.get(), ca.get(), caKey.get());
    const Key clientCaKey = NewKey();
    const Certificate clientCa =
        MakeCertificate(Kind::CA, "korvan test client CA", clientCaKey.get(), nullptr, nullptr);
    const Key clientKey = NewKey();
    const Certificate client = MakeCertificate(Kind::Client, "korvan client", clientKey.get(),
                                               clientCa.get(), clientCaKey.get());
    const Key strayKey = NewKey();
    const Certificate stray =
        MakeCertificate(Kind::Client, "korvan stray client", strayKey.get(), ca.get(), caKey.get());

    WritePem(CAFile(), ca.get(), nullptr);
    WritePem(ServerCertificateFile(), server.get(), nullptr);
    WritePem(ServerKeyFile(), nullptr, serverKey.get());
    WritePem(ClientCAFile(), clientCa.get(), nullptr);
    WritePem(ClientCertificateFile(), client.get(), nullptr);
    WritePem(ClientKeyFile(), nullptr, clientKey.get());
    WritePem(StrayClientCertificateFile(), stray.get(), nullptr);
    WritePem(StrayClientKeyFile(), nullptr, strayKey.get());
    // Both encrypted files hold the same key as ClientKeyFile, so any of the three goes with
    // ClientCertificateFile.
    WritePem(EncryptedClientKeyFile(), nullptr, clientKey.get(), KeyFormat::Encrypted);
    WritePem(TraditionalEncryptedClientKeyFile(), nullptr, clientKey.get(),
             KeyFormat::TraditionalEncrypted);
    for (const std::string& key : {ServerKeyFile(), ClientKeyFile(), StrayClientKeyFile(),
                                   EncryptedClientKeyFile(), TraditionalEncryptedClientKeyFile()}) {
      ::chmod(key.c_str(), 0600);
    }
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(FDirectory, ignored);
    throw;
  }
}

#else

// Keeps the class linkable without OpenSSL; a test that needs certificates then fails when it
// creates the object, not at build time.
TestCertificates::TestCertificates() {
  throw std::runtime_error("test certificates: the test support was built without OpenSSL");
}

#endif

// Removal errors are dropped, since an exception leaving a destructor would end the test process.
TestCertificates::~TestCertificates() {
  std::error_code ignored;
  if (!FDirectory.empty()) std::filesystem::remove_all(FDirectory, ignored);
}

}  // namespace korvan::test
