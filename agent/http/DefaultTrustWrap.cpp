#include <new>

#include <openssl/ssl.h>

#include "agent/http/TrustFiles.h"

// The library is linked with --wrap=SSL_CTX_set_default_verify_paths (agent/CMakeLists.txt): the
// HTTP library calls it for the context of every new TLS connection, and the TLS library's own
// would read the default bundle and directory through descriptors that are not close-on-exec.
// Without memory it fails as the TLS library's does, by its result.
extern "C" {

int __wrap_SSL_CTX_set_default_verify_paths(SSL_CTX* context) {
    try {
        vln::agent::http::addDefaultTrust(context);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}
}
