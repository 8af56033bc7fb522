// OpenSSL, loaded when the first TLS connection or sign-in starts, so that a program whose
// accounts are all in the clear never maps it. Only tls.cpp and the sign-in's hashes include
// this, after OpenSSL's own headers: from here on each OpenSSL function they call (also through
// OpenSSL's macros) is the loaded one.
#pragma once

#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

// Every OpenSSL function the TLS layer and the sign-in call, as its macros expand too.
#define TALLYHAWK_OPENSSL_FUNCTIONS(X)                                                        \
    X(ASN1_TIME_to_tm) X(BIO_clear_flags) X(BIO_ctrl) X(BIO_free) X(BIO_get_data)             \
    X(BIO_get_new_index) X(BIO_meth_new) X(BIO_meth_set_create) X(BIO_meth_set_ctrl)          \
    X(BIO_meth_set_read) X(BIO_meth_set_write) X(BIO_new) X(BIO_s_mem) X(BIO_set_data)        \
    X(BIO_set_flags) X(BIO_set_init) X(ERR_clear_error) X(EVP_Digest) X(EVP_sha256)           \
    X(RAND_bytes) X(SSL_CTX_ctrl) X(SSL_CTX_free) X(SSL_CTX_load_verify_locations)            \
    X(SSL_CTX_new) X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_set_options)                 \
    X(SSL_CTX_set_verify) X(SSL_connect) X(SSL_ctrl) X(SSL_free) X(SSL_get0_param)            \
    X(SSL_get0_peer_certificate) X(SSL_get_error) X(SSL_get_ex_data)                          \
    X(SSL_get_ex_data_X509_STORE_CTX_idx) X(SSL_new) X(SSL_read) X(SSL_set1_host)             \
    X(SSL_set_bio) X(SSL_set_connect_state) X(SSL_set_ex_data) X(SSL_set_hostflags)           \
    X(SSL_shutdown) X(SSL_write) X(TLS_client_method) X(X509_NAME_print_ex)                   \
    X(X509_STORE_CTX_get_error) X(X509_STORE_CTX_get_ex_data)                                 \
    X(X509_VERIFY_PARAM_set1_ip_asc) X(X509_cmp_current_time) X(X509_digest)                  \
    X(X509_get0_notAfter) X(X509_get0_notBefore) X(X509_get_issuer_name)                      \
    X(X509_get_subject_name)

namespace tallyhawk {

struct OpenSslFunctions {
#define TALLYHAWK_OPENSSL_MEMBER(name) decltype(&::name) name = nullptr;
    TALLYHAWK_OPENSSL_FUNCTIONS(TALLYHAWK_OPENSSL_MEMBER)
#undef TALLYHAWK_OPENSSL_MEMBER
};

// Loads the library at the first call (from any thread; later calls wait for the first);
// nullptr when it cannot be, and why says why ("TLS library libssl.so.3 not found: ...").
const OpenSslFunctions* loadOpenSsl(std::string* why);

// The loaded functions once a loadOpenSsl has succeeded; only called after one has.
extern const OpenSslFunctions* gOpenSsl;

}  // namespace tallyhawk

// Everywhere but in the loader itself: each name is the loaded function.
#ifndef TALLYHAWK_OPENSSL_LOADER
#define ASN1_TIME_to_tm (::tallyhawk::gOpenSsl->ASN1_TIME_to_tm)
#define BIO_clear_flags (::tallyhawk::gOpenSsl->BIO_clear_flags)
#define BIO_ctrl (::tallyhawk::gOpenSsl->BIO_ctrl)
#define BIO_free (::tallyhawk::gOpenSsl->BIO_free)
#define BIO_get_data (::tallyhawk::gOpenSsl->BIO_get_data)
#define BIO_get_new_index (::tallyhawk::gOpenSsl->BIO_get_new_index)
#define BIO_meth_new (::tallyhawk::gOpenSsl->BIO_meth_new)
#define BIO_meth_set_create (::tallyhawk::gOpenSsl->BIO_meth_set_create)
#define BIO_meth_set_ctrl (::tallyhawk::gOpenSsl->BIO_meth_set_ctrl)
#define BIO_meth_set_read (::tallyhawk::gOpenSsl->BIO_meth_set_read)
#define BIO_meth_set_write (::tallyhawk::gOpenSsl->BIO_meth_set_write)
#define BIO_new (::tallyhawk::gOpenSsl->BIO_new)
#define BIO_s_mem (::tallyhawk::gOpenSsl->BIO_s_mem)
#define BIO_set_data (::tallyhawk::gOpenSsl->BIO_set_data)
#define BIO_set_flags (::tallyhawk::gOpenSsl->BIO_set_flags)
#define BIO_set_init (::tallyhawk::gOpenSsl->BIO_set_init)
#define ERR_clear_error (::tallyhawk::gOpenSsl->ERR_clear_error)
#define EVP_Digest (::tallyhawk::gOpenSsl->EVP_Digest)
#define EVP_sha256 (::tallyhawk::gOpenSsl->EVP_sha256)
#define RAND_bytes (::tallyhawk::gOpenSsl->RAND_bytes)
#define SSL_CTX_ctrl (::tallyhawk::gOpenSsl->SSL_CTX_ctrl)
#define SSL_CTX_free (::tallyhawk::gOpenSsl->SSL_CTX_free)
#define SSL_CTX_load_verify_locations (::tallyhawk::gOpenSsl->SSL_CTX_load_verify_locations)
#define SSL_CTX_new (::tallyhawk::gOpenSsl->SSL_CTX_new)
#define SSL_CTX_set_default_verify_paths (::tallyhawk::gOpenSsl->SSL_CTX_set_default_verify_paths)
#define SSL_CTX_set_options (::tallyhawk::gOpenSsl->SSL_CTX_set_options)
#define SSL_CTX_set_verify (::tallyhawk::gOpenSsl->SSL_CTX_set_verify)
#define SSL_connect (::tallyhawk::gOpenSsl->SSL_connect)
#define SSL_ctrl (::tallyhawk::gOpenSsl->SSL_ctrl)
#define SSL_free (::tallyhawk::gOpenSsl->SSL_free)
#define SSL_get0_param (::tallyhawk::gOpenSsl->SSL_get0_param)
#define SSL_get0_peer_certificate (::tallyhawk::gOpenSsl->SSL_get0_peer_certificate)
#define SSL_get_error (::tallyhawk::gOpenSsl->SSL_get_error)
#define SSL_get_ex_data (::tallyhawk::gOpenSsl->SSL_get_ex_data)
#define SSL_get_ex_data_X509_STORE_CTX_idx (::tallyhawk::gOpenSsl->SSL_get_ex_data_X509_STORE_CTX_idx)
#define SSL_new (::tallyhawk::gOpenSsl->SSL_new)
#define SSL_read (::tallyhawk::gOpenSsl->SSL_read)
#define SSL_set1_host (::tallyhawk::gOpenSsl->SSL_set1_host)
#define SSL_set_bio (::tallyhawk::gOpenSsl->SSL_set_bio)
#define SSL_set_connect_state (::tallyhawk::gOpenSsl->SSL_set_connect_state)
#define SSL_set_ex_data (::tallyhawk::gOpenSsl->SSL_set_ex_data)
#define SSL_set_hostflags (::tallyhawk::gOpenSsl->SSL_set_hostflags)
#define SSL_shutdown (::tallyhawk::gOpenSsl->SSL_shutdown)
#define SSL_write (::tallyhawk::gOpenSsl->SSL_write)
#define TLS_client_method (::tallyhawk::gOpenSsl->TLS_client_method)
#define X509_NAME_print_ex (::tallyhawk::gOpenSsl->X509_NAME_print_ex)
#define X509_STORE_CTX_get_error (::tallyhawk::gOpenSsl->X509_STORE_CTX_get_error)
#define X509_STORE_CTX_get_ex_data (::tallyhawk::gOpenSsl->X509_STORE_CTX_get_ex_data)
#define X509_VERIFY_PARAM_set1_ip_asc (::tallyhawk::gOpenSsl->X509_VERIFY_PARAM_set1_ip_asc)
#define X509_cmp_current_time (::tallyhawk::gOpenSsl->X509_cmp_current_time)
#define X509_digest (::tallyhawk::gOpenSsl->X509_digest)
#define X509_get0_notAfter (::tallyhawk::gOpenSsl->X509_get0_notAfter)
#define X509_get0_notBefore (::tallyhawk::gOpenSsl->X509_get0_notBefore)
#define X509_get_issuer_name (::tallyhawk::gOpenSsl->X509_get_issuer_name)
#define X509_get_subject_name (::tallyhawk::gOpenSsl->X509_get_subject_name)
#endif
