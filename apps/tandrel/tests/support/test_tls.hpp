// Throw-away certificates for TLS tests, made in memory with OpenSSL: a CA and a server certificate it
// signs. No system store trusts the CA, so a client that checks peers refuses the server unless the test
// hands it `ca_pem`.
#pragma once
#include <string>

namespace tandrel::test_support {

struct TestCertificates {
    std::string ca_pem;           // the CA certificate to trust
    std::string server_cert_pem;  // the server certificate, signed by the CA
    std::string server_key_pem;   // its private key
};

// The server certificate names `host` as a DNS name (and 127.0.0.1 as an address), valid for a day.
TestCertificates make_test_certificates(const std::string& host = "localhost");

}  // namespace tandrel::test_support
