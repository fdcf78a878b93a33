#pragma once

#include <string>

namespace vln {
namespace agent {

// True when a variable's name says its value is a secret: it contains, in any letter case,
// KEY, PASSWORD, PASSWD, PWD, SECRET, TOKEN, AUTH, CREDENTIAL or PRIVATE.
bool namesSecret(const std::string& name);

// The text with the password of every URL that carries one in its user information
// ("scheme://user:password@host") replaced by "****"; the rest unchanged.
std::string maskUrlPasswords(const std::string& text);

}  // namespace agent
}  // namespace vln
