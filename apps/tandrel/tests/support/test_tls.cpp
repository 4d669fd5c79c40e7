/*
 * Builds a two-level certificate chain in memory and hands it back as PEM text. A self-signed CA
 * is made first, then a server certificate that takes its issuer name and key identifier from that
 * CA and is signed with the CA's key. Each certificate is filled in completely before it is
 * signed, because the signature covers the extensions too. The CA's private key is dropped on
 * return, so no further certificate can be issued under it.
 */
#include "support/test_tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace tandrel::test_support {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr new_key() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!key) throw std::runtime_error("key generation failed");
    return KeyPtr(key, &EVP_PKEY_free);
}

// `issuer` and `cert` are the same object for a self-signed certificate. The context lets values
// such as "hash" and "keyid:always" be computed from these two, so the public key must already be
// set.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("bad certificate extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

CertPtr new_cert(const std::string& common_name, EVP_PKEY* key, X509* issuer, long serial) {
    CertPtr cert(X509_new(), &X509_free);
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    // A null `issuer` makes the certificate name itself as issuer.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own buffer, so the bytes are copied before BIO_free.
    std::string out(data, n);
    BIO_free(bio);
    return out;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher is given, so the key is written unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, n);
    BIO_free(bio);
    return out;
}

}  // namespace

TestCertificates make_test_certificates(const std::string& host) {
    KeyPtr ca_key = new_key();
    CertPtr ca = new_cert("Test CA", ca_key.get(), nullptr, 1);
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must precede the server's authority key identifier, which copies this value.
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    X509_sign(ca.get(), ca_key.get(), EVP_sha256());

    KeyPtr server_key = new_key();
    CertPtr server = new_cert(host, server_key.get(), ca.get(), 2);
    add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    const std::string alt = "DNS:" + host + ",IP:127.0.0.1";
    add_extension(server.get(), ca.get(), NID_subject_alt_name, alt.c_str());
    add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    X509_sign(server.get(), ca_key.get(), EVP_sha256());

    return {pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get())};
}

}  // namespace tandrel::test_support
