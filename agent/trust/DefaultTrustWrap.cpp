#include <openssl/ssl.h>

// The library is linked with --wrap=SSL_CTX_set_default_verify_paths (agent/CMakeLists.txt): the
// HTTP library calls it for the context of every new TLS connection, and the TLS library's own
// would read the default bundle and directory there and then, with the C library's streams (not
// close-on-exec) and on whatever thread sets the connection up, for as long as the read takes.
// The context's trust, the default paths among it, comes from the context callback instead
// (agent/trust/ControllerTrust), which reads it off that thread and bounds its wait.
extern "C" {

int __wrap_SSL_CTX_set_default_verify_paths(SSL_CTX*) { return 1; }
}
