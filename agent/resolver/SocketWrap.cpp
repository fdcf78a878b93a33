#include <sys/socket.h>

// The library is linked with --wrap=socket (agent/CMakeLists.txt): every socket its own code and
// the code linked into it makes (Boost.Asio's, for the HTTP library's connections to the
// controller) comes here and is made close-on-exec, so that no program the host runs, while one
// is open, inherits it. Boost.Asio passes no such flag itself and sets none afterwards; setting
// it after the call would leave a window in which a fork and exec of another thread takes the
// socket along.
extern "C" {

int __real_socket(int domain, int type, int protocol);

int __wrap_socket(int domain, int type, int protocol) { return __real_socket(domain, type | SOCK_CLOEXEC, protocol); }
}
