#pragma once
// Throw-away certificates for TLS tests, made in the test process through OpenSSL: a CA with a
// server certificate for 127.0.0.1, ::1 and localhost, and a CA of the clients with a client
// certificate (its key also written encrypted with a password). Every certificate and key is a PEM
// file in a temporary directory of its own, removed again with the object, so a client is given
// them as tls.ca_file, tls.cert_file and tls.key_file and a ScriptedBroker as its BrokerTls.

#include <string>

namespace korvan::test {

class TestCertificates final {
 public:
  /// Makes every key and certificate (EC P-256, valid from an hour ago for a day). Throws
  /// std::runtime_error when the test support was built without OpenSSL or OpenSSL fails.
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  [[nodiscard]] const std::string& Directory() const noexcept { return FDirectory; }

  /// The CA that signed the server's certificate: what a client trusts (tls.ca_file).
  [[nodiscard]] std::string CAFile() const { return FDirectory + "/ca.pem"; }
  [[nodiscard]] std::string ServerCertificateFile() const { return FDirectory + "/server.pem"; }
  [[nodiscard]] std::string ServerKeyFile() const { return FDirectory + "/server-key.pem"; }
  /// The CA that signed ClientCertificateFile: what a broker that requires client certificates
  /// trusts.
  [[nodiscard]] std::string ClientCAFile() const { return FDirectory + "/client-ca.pem"; }
  [[nodiscard]] std::string ClientCertificateFile() const { return FDirectory + "/client.pem"; }
  [[nodiscard]] std::string ClientKeyFile() const { return FDirectory + "/client-key.pem"; }
  /// A client certificate signed by the server's CA, which such a broker does not trust.
  [[nodiscard]] std::string StrayClientCertificateFile() const {
    return FDirectory + "/stray-client.pem";
  }
  [[nodiscard]] std::string StrayClientKeyFile() const {
    return FDirectory + "/stray-client-key.pem";
  }
  /// ClientKeyFile's key encrypted with KeyPassword: PKCS#8 ("ENCRYPTED PRIVATE KEY") and the
  /// older PEM encryption ("Proc-Type: 4,ENCRYPTED").
  [[nodiscard]] std::string EncryptedClientKeyFile() const {
    return FDirectory + "/client-key-encrypted.pem";
  }
  [[nodiscard]] std::string TraditionalEncryptedClientKeyFile() const {
    return FDirectory + "/client-key-encrypted-traditional.pem";
  }
  static constexpr char KeyPassword[] = "korvan-test";

 private:
  std::string FDirectory;
};

}  // namespace korvan::test
