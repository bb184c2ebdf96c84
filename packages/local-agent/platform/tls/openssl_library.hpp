// OpenSSL's libssl and libcrypto, opened on first use (POSIX builds only):
// the same libraries libcurl runs on, so that the agent reads the sessions
// libcurl made and checks a page's keys as libcurl will use them, without
// loading them at start.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>

namespace qv {

#define QV_OPENSSL_FUNCTIONS(X)                                                                                  \
  X(BIO_new_mem_buf) X(BIO_free) X(PEM_read_bio_X509) X(PEM_read_bio_PrivateKey) X(X509_free) X(EVP_PKEY_free)  \
  X(X509_check_private_key) X(d2i_PKCS12) X(PKCS12_parse) X(PKCS12_free) X(OPENSSL_sk_num) \
  X(OPENSSL_sk_value) X(OPENSSL_sk_pop_free) X(i2d_X509) X(ERR_clear_error) X(ERR_peek_last_error)             \
  X(ERR_error_string_n) X(SHA256) X(X509_get_default_cert_file) X(SSL_get_peer_cert_chain) X(SSL_get_version)   \
  X(SSL_get_current_cipher) X(SSL_CIPHER_standard_name) X(BIO_new) X(BIO_s_mem) X(BIO_ctrl) X(PEM_write_bio_X509) \
  X(PEM_write_bio_PrivateKey) X(d2i_X509) X(X509_STORE_new) X(X509_STORE_free) X(X509_STORE_add_cert)            \
  X(X509_STORE_set_flags) X(X509_STORE_load_path) X(X509_get_default_cert_dir) X(SSL_CTX_set1_cert_store)

struct OpenSsl {
#define QV_OPENSSL_ENTRY(name) decltype(&::name) name = nullptr;
  QV_OPENSSL_FUNCTIONS(QV_OPENSSL_ENTRY)
#undef QV_OPENSSL_ENTRY
  std::string problem;  // empty when every function was found
};

// Opened once, by whichever thread asks first; never closed.
const OpenSsl& openSsl();

// OpenSSL's description of its last error, and the queue cleared.
std::string openSslError(const OpenSsl& ssl);

}  // namespace qv
