// Every OpenSSL function the library's objects call (its own, the HTTP library's copy and the
// Boost.Asio code compiled into them) is wrapped by the link (agent/CMakeLists.txt reads the list
// below): each call runs inside the fork gate (ForkGate.h). OpenSSL 3 readies none of its global
// locks for fork (its algorithm store, name map, decoders, the thread-event handlers, the random
// generators), and a child forked while another thread held one would wait for it for ever at
// its first TLS connection or trust read, and at its exit. Inside the gate a call only works on
// a processor: the TLS streams run on memory buffers (the network waits happen in the event loop,
// out of OpenSSL), trust files are read through streams whose system calls step out of the gate
// (trust/TrustReader.h), and the handshake's issuer look-ups step out while they wait for their
// read; so a fork waits at most for the OpenSSL calls under way. The look-ups and the reads step
// out where OpenSSL holds none of its locks. A span that holds a store's lock across calls
// (X509_STORE_lock to X509_STORE_unlock) passes the gate for the whole span.
//
// Each wrapper is one jump through a constant pointer to the function that passes the gate and
// calls the real one, so that one line per function serves every signature. The program's own
// calls and those of shared libraries are not touched.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/stack.h>
#include <openssl/store.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "agent/concurrency/ForkGate.h"

namespace {

template <auto Real>
struct Gated;

template <class Result, class... Arguments, Result (*Real)(Arguments...)>
struct Gated<Real> {
    static Result call(Arguments... arguments) {
        const vln::agent::ForkGate gate;
        return Real(arguments...);
    }
};

}  // namespace

// clang-format off
#define VLN_FORK_GATED(name)                                                                      \
    extern "C" decltype(name) __real_##name;                                                      \
    extern "C" {                                                                                  \
    [[gnu::visibility("hidden")]] extern decltype(&name) const vlnForkGated_##name;               \
    [[gnu::used]] decltype(&name) const vlnForkGated_##name = &Gated<&__real_##name>::call;       \
    }                                                                                             \
    asm(".pushsection .text\n.globl __wrap_" #name "\n.hidden __wrap_" #name                      \
        "\n.type __wrap_" #name ", @function\n__wrap_" #name ":\n\tjmp *vlnForkGated_" #name    \
        "(%rip)\n.size __wrap_" #name ", . - __wrap_" #name "\n.popsection");
// clang-format on

VLN_FORK_GATED(BIO_ctrl)
VLN_FORK_GATED(BIO_ctrl_pending)
VLN_FORK_GATED(BIO_free)
VLN_FORK_GATED(BIO_get_callback_arg)
VLN_FORK_GATED(BIO_new_bio_pair)
VLN_FORK_GATED(BIO_new_fp)
VLN_FORK_GATED(BIO_new_mem_buf)
VLN_FORK_GATED(BIO_read)
VLN_FORK_GATED(BIO_set_callback_arg)
VLN_FORK_GATED(BIO_set_callback_ex)
VLN_FORK_GATED(BIO_write)
VLN_FORK_GATED(ERR_clear_error)
VLN_FORK_GATED(ERR_get_error)
VLN_FORK_GATED(ERR_peek_last_error)
VLN_FORK_GATED(ERR_pop_to_mark)
VLN_FORK_GATED(ERR_reason_error_string)
VLN_FORK_GATED(ERR_set_mark)
VLN_FORK_GATED(EVP_CIPHER_CTX_copy)
VLN_FORK_GATED(EVP_CIPHER_CTX_free)
VLN_FORK_GATED(EVP_CIPHER_CTX_new)
VLN_FORK_GATED(EVP_CIPHER_fetch)
VLN_FORK_GATED(EVP_CIPHER_free)
VLN_FORK_GATED(EVP_EncryptInit_ex)
VLN_FORK_GATED(EVP_EncryptUpdate)
VLN_FORK_GATED(EVP_sha1)
VLN_FORK_GATED(GENERAL_NAMES_free)
VLN_FORK_GATED(HMAC)
VLN_FORK_GATED(OPENSSL_atexit)
VLN_FORK_GATED(OPENSSL_cleanse)
VLN_FORK_GATED(OPENSSL_init_ssl)
VLN_FORK_GATED(OPENSSL_sk_num)
VLN_FORK_GATED(OPENSSL_sk_pop_free)
VLN_FORK_GATED(OPENSSL_sk_push)
VLN_FORK_GATED(OPENSSL_sk_value)
VLN_FORK_GATED(OPENSSL_thread_stop)
VLN_FORK_GATED(OSSL_STORE_INFO_free)
VLN_FORK_GATED(OSSL_STORE_INFO_get0_CERT)
VLN_FORK_GATED(OSSL_STORE_INFO_get0_CRL)
VLN_FORK_GATED(OSSL_STORE_INFO_get_type)
VLN_FORK_GATED(OSSL_STORE_attach)
VLN_FORK_GATED(OSSL_STORE_close)
VLN_FORK_GATED(OSSL_STORE_load)
VLN_FORK_GATED(PEM_X509_INFO_read_bio)
VLN_FORK_GATED(PEM_read_bio_X509)
VLN_FORK_GATED(PEM_read_bio_X509_AUX)
VLN_FORK_GATED(SSL_CTX_ctrl)
VLN_FORK_GATED(SSL_CTX_free)
VLN_FORK_GATED(SSL_CTX_get_default_passwd_cb_userdata)
VLN_FORK_GATED(SSL_CTX_get_ex_data)
VLN_FORK_GATED(SSL_CTX_get_verify_callback)
VLN_FORK_GATED(SSL_CTX_new)
VLN_FORK_GATED(SSL_CTX_set_cert_store)
VLN_FORK_GATED(SSL_CTX_set_cert_verify_callback)
VLN_FORK_GATED(SSL_CTX_set_default_passwd_cb_userdata)
VLN_FORK_GATED(SSL_CTX_set_ex_data)
VLN_FORK_GATED(SSL_CTX_set_options)
VLN_FORK_GATED(SSL_CTX_set_verify)
VLN_FORK_GATED(SSL_accept)
VLN_FORK_GATED(SSL_connect)
VLN_FORK_GATED(SSL_ctrl)
VLN_FORK_GATED(SSL_free)
VLN_FORK_GATED(SSL_get_error)
VLN_FORK_GATED(SSL_get_ex_data)
VLN_FORK_GATED(SSL_get_ex_data_X509_STORE_CTX_idx)
VLN_FORK_GATED(SSL_get_shutdown)
VLN_FORK_GATED(SSL_get_verify_callback)
VLN_FORK_GATED(SSL_get_verify_mode)
VLN_FORK_GATED(SSL_new)
VLN_FORK_GATED(SSL_read)
VLN_FORK_GATED(SSL_set_bio)
VLN_FORK_GATED(SSL_set_ex_data)
VLN_FORK_GATED(SSL_set_verify)
VLN_FORK_GATED(SSL_write)
VLN_FORK_GATED(TLS_client_method)
VLN_FORK_GATED(TLS_method)
VLN_FORK_GATED(TLS_server_method)
VLN_FORK_GATED(X509_INFO_free)
VLN_FORK_GATED(X509_LOOKUP_get_method_data)
VLN_FORK_GATED(X509_LOOKUP_get_store)
VLN_FORK_GATED(X509_LOOKUP_meth_new)
VLN_FORK_GATED(X509_LOOKUP_meth_set_free)
VLN_FORK_GATED(X509_LOOKUP_meth_set_get_by_subject)
VLN_FORK_GATED(X509_LOOKUP_meth_set_new_item)
VLN_FORK_GATED(X509_LOOKUP_set_method_data)
VLN_FORK_GATED(X509_NAME_ENTRY_get_data)
VLN_FORK_GATED(X509_NAME_cmp)
VLN_FORK_GATED(X509_NAME_dup)
VLN_FORK_GATED(X509_NAME_free)
VLN_FORK_GATED(X509_NAME_get_entry)
VLN_FORK_GATED(X509_NAME_get_index_by_NID)
VLN_FORK_GATED(X509_NAME_hash_ex)
VLN_FORK_GATED(X509_OBJECT_free)
VLN_FORK_GATED(X509_OBJECT_get0_X509)
VLN_FORK_GATED(X509_OBJECT_new)
VLN_FORK_GATED(X509_OBJECT_retrieve_by_subject)
VLN_FORK_GATED(X509_OBJECT_set1_X509)
VLN_FORK_GATED(X509_STORE_CTX_free)
VLN_FORK_GATED(X509_STORE_CTX_get0_cert)
VLN_FORK_GATED(X509_STORE_CTX_get0_param)
VLN_FORK_GATED(X509_STORE_CTX_get0_store)
VLN_FORK_GATED(X509_STORE_CTX_get0_untrusted)
VLN_FORK_GATED(X509_STORE_CTX_get_current_cert)
VLN_FORK_GATED(X509_STORE_CTX_get_error)
VLN_FORK_GATED(X509_STORE_CTX_get_error_depth)
VLN_FORK_GATED(X509_STORE_CTX_get_ex_data)
VLN_FORK_GATED(X509_STORE_CTX_init)
VLN_FORK_GATED(X509_STORE_CTX_new)
VLN_FORK_GATED(X509_STORE_add_cert)
VLN_FORK_GATED(X509_STORE_add_crl)
VLN_FORK_GATED(X509_STORE_add_lookup)
VLN_FORK_GATED(X509_STORE_free)
VLN_FORK_GATED(X509_STORE_get0_objects)
VLN_FORK_GATED(X509_STORE_lock)
VLN_FORK_GATED(X509_STORE_new)
VLN_FORK_GATED(X509_STORE_unlock)
VLN_FORK_GATED(X509_STORE_up_ref)
VLN_FORK_GATED(X509_VERIFY_PARAM_get_flags)
VLN_FORK_GATED(X509_VERIFY_PARAM_set1)
VLN_FORK_GATED(X509_VERIFY_PARAM_set_time)
VLN_FORK_GATED(X509_check_host)
VLN_FORK_GATED(X509_check_ip_asc)
VLN_FORK_GATED(X509_cmp)
VLN_FORK_GATED(X509_free)
VLN_FORK_GATED(X509_get_default_cert_dir)
VLN_FORK_GATED(X509_get_default_cert_dir_env)
VLN_FORK_GATED(X509_get_default_cert_file)
VLN_FORK_GATED(X509_get_default_cert_file_env)
VLN_FORK_GATED(X509_get_ext_d2i)
VLN_FORK_GATED(X509_get_subject_name)
VLN_FORK_GATED(X509_verify_cert)
VLN_FORK_GATED(X509_verify_cert_error_string)
