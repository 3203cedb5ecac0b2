/*
 * Makes a throwaway certificate authority and a server certificate signed by it, all in memory
 * with OpenSSL. make_pki() builds the CA first, because the server certificate takes its issuer
 * name, key identifier and signature from it. test_pki() does this once and hands the same result
 * to every caller, so the CA a client trusts matches the certificate a server shows.
 */
#include "support/test_tls.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

namespace dm::test {
namespace {

// Callers pass the OpenSSL calls themselves as the argument, so they must run in every build;
// assert would drop them under NDEBUG.
void check(bool ok) {
  // Test scaffolding: a failure here means the OpenSSL installation itself is broken.
  if (!ok) std::abort();
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr);
  return key;
}

// Both certificates need their public key set by now: "hash" is computed from it, and "keyid"
// copies the issuer's subject key identifier.
void add_extensions(X509* cert, X509* issuer, std::initializer_list<std::pair<int, const char*>> extensions) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
}

X509* new_cert(const char* common_name, EVP_PKEY* key, long serial) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  check(cert != nullptr && X509_set_version(cert, 2) == 1);
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) == 1);
  // Valid from an hour ago, which tolerates small clock differences, until 30 days from now.
  check(X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr);
  check(X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600) != nullptr);
  check(X509_set_pubkey(cert, key) == 1);
  X509_NAME* name = X509_get_subject_name(cert);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                                   -1, 0) == 1);
  return cert;
}

// What a PEM writer put into a memory BIO (which it frees).
std::string taken_pem(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO and has no terminating null, so it is copied by length before the
  // BIO is freed.
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1);
  return taken_pem(bio);
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  return taken_pem(bio);
}

TestPki make_pki() {
  EVP_PKEY* ca_key = new_key();
  X509* ca = new_cert("dm-updater test CA", ca_key, 1);
  check(X509_set_issuer_name(ca, X509_get_subject_name(ca)) == 1);
  add_extensions(ca, ca,
                 {{NID_basic_constraints, "critical,CA:TRUE"},
                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                  {NID_subject_key_identifier, "hash"}});
  // Signing comes last because the signature covers the extensions and names.
  check(X509_sign(ca, ca_key, EVP_sha256()) > 0);

  TestPki pki;
  pki.server_key = new_key();
  pki.server_cert = new_cert("localhost", pki.server_key, 2);
  check(X509_set_issuer_name(pki.server_cert, X509_get_subject_name(ca)) == 1);
  // Clients that connect by address compare it with IP entries, not DNS ones. The wildcard covers
  // one label below the base domain.
  const std::string names = fmt::format("DNS:localhost,IP:127.0.0.1,DNS:{0},DNS:*.{0}", DM_TEST_UPDATE_BASE_DOMAIN);
  add_extensions(pki.server_cert, ca,
                 {{NID_basic_constraints, "critical,CA:FALSE"},
                  {NID_key_usage, "critical,digitalSignature"},
                  {NID_ext_key_usage, "serverAuth"},
                  {NID_subject_alt_name, names.c_str()},
                  {NID_authority_key_identifier, "keyid"}});
  check(X509_sign(pki.server_cert, ca_key, EVP_sha256()) > 0);

  pki.ca_pem = to_pem(ca);
  pki.server_pem = to_pem(pki.server_cert) + key_pem(pki.server_key);
  // The CA key is no longer needed once the server certificate is signed; the server's key and
  // certificate stay with pki.
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return pki;
}

}  // namespace

const TestPki& test_pki() {
  static const TestPki pki = make_pki();
  return pki;
}

}  // namespace dm::test
