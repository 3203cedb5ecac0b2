#pragma once
// A throw-away certificate authority and a server certificate it signed, made with OpenSSL at
// run time for the local test servers.

#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace dm::test {

struct TestPki {
  std::string ca_pem;           // the CA certificate, PEM
  X509* server_cert = nullptr;  // for localhost, 127.0.0.1 and the test domain with its subdomains
  EVP_PKEY* server_key = nullptr;
  std::string server_pem;  // the server certificate and its key, PEM, for servers that read files
};

// Made once per process and kept until it exits; aborts if OpenSSL fails.
const TestPki& test_pki();

}  // namespace dm::test
