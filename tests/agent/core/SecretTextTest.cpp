#include <string>

#include <gtest/gtest.h>

#include "agent/core/SecretText.h"

namespace vln {
namespace agent {
namespace {

TEST(SecretText, NamesOfSecretsInAnyLetterCase) {
    const struct {
        const char* name;
        bool secret;
    } cases[] = {
        {"CONTROLLER_ACCESS_KEY", true}, {"DB_PASSWORD", true}, {"DB_PASSWD", true},   {"MYSQL_PWD", true},
        {"client_secret", true},         {"Api_Token", true},   {"AUTH_HEADER", true}, {"GIT_CREDENTIALS", true},
        {"SSH_PRIVATE_FILE", true},      {"signing_key", true}, {"PATH", false},       {"HOME", false},
        {"DATABASE_URL", false},         {"LANG", false},       {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.secret, namesSecret(c.name)) << c.name;
    }
}

TEST(SecretText, MasksThePasswordOfEveryUrlAndNothingElse) {
    const struct {
        std::string text;
        std::string masked;
    } cases[] = {
        {"postgres://u:PASSWORD@db/app", "postgres://u:****@db/app"},
        {"https://user:p@ss@host:8443/x?y=1", "https://user:****@host:8443/x?y=1"},
        {"amqp://u:a@h,amqp://v:b@k", "amqp://u:****@h,amqp://v:****@k"},
        {"a=http://u:one@h b=http://v:two@k/", "a=http://u:****@h b=http://v:****@k/"},
        {"redis://:token@cache:6379", "redis://:****@cache:6379"},
        {"http://user@host/", "http://user@host/"},
        {"http://host:8080/path@x:y", "http://host:8080/path@x:y"},
        {"http://u:@host", "http://u:@host"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"no url here: a@b", "no url here: a@b"},
        {"://", "://"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.masked, maskUrlPasswords(c.text)) << c.text;
    }
}

}  // namespace
}  // namespace agent
}  // namespace vln
