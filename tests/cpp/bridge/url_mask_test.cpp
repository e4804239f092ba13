// The logged form of a NATS URL never shows a user name, password or token.
#include <gtest/gtest.h>

#include <string>

#include "bridge/UrlMask.h"

namespace {

struct MaskCase {
    const char* name;
    std::string url;
    std::string logged;
};

class UrlMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(UrlMask, replacesUserInformationAndKeepsTheRest) {
    EXPECT_EQ(bridge::maskUrlCredentials(GetParam().url), GetParam().logged);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, UrlMask,
    ::testing::Values(
        MaskCase{"plain", "nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
        MaskCase{"hostOnly", "localhost", "localhost"}, MaskCase{"empty", "", ""},
        MaskCase{"userPassword", "nats://alice:s3cret@10.1.2.3:4222", "nats://***@10.1.2.3:4222"},
        MaskCase{"userOnly", "nats://alice@host:4222", "nats://***@host:4222"},
        MaskCase{"token", "nats://T0KEN@host", "nats://***@host"},
        MaskCase{"tls", "tls://u:p@host:4443", "tls://***@host:4443"},
        MaskCase{"noScheme", "u:p@host:4222", "***@host:4222"},
        MaskCase{"emptyUserInfo", "nats://@host", "nats://***@host"},
        // The client takes everything up to the last '@' as the credentials.
        MaskCase{"atInPassword", "nats://u:p@ss@host:4222", "nats://***@host:4222"},
        MaskCase{"slashInToken", "nats://tok/en+x==@127.0.0.1:4224", "nats://***@127.0.0.1:4224"},
        MaskCase{"slashInPassword", "nats://bridge:WR/ONG@host:4222", "nats://***@host:4222"},
        MaskCase{"queryAndFragmentInPassword", "nats://u:a?b#c@host", "nats://***@host"},
        MaskCase{"commaInPassword", "nats://u:p,q@host:4222", "nats://***@host:4222"},
        MaskCase{"atInPath", "nats://host:4222/a@b", "nats://***@b"},
        MaskCase{"pathAfterCredentials", "nats://u:p@host/x@y", "nats://***@y"},
        MaskCase{"schemeAfterTheLastAt", "u:p@h1,nats://h2", "***@h1,nats://h2"},
        // A list is one URL to this client: the credentials run to the last '@'.
        MaskCase{"list", "nats://a:1@h1:4222,nats://b:2@h2:4222", "nats://***@h2:4222"},
        MaskCase{"listSecondOnly", "nats://h1:4222,nats://tok@h2:4222", "nats://***@h2:4222"},
        MaskCase{"listPlain", "nats://h1:1,nats://h2:2", "nats://h1:1,nats://h2:2"}),
    [](const ::testing::TestParamInfo<MaskCase>& p) { return std::string(p.param.name); });

TEST(UrlMaskSecrets, noPieceOfAnySecretSurvives) {
    const std::string secrets[] = {"hunter2", "tok3n", "bob", "h1:4222"};
    const std::string url =
        "nats://h0:4222,nats://bob:hunter2@h1:4222,tls://tok3n@h2:4443/p@q,nats://h3";
    const std::string logged = bridge::maskUrlCredentials(url);
    for (const auto& secret : secrets) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in " << logged;
    }
    EXPECT_EQ(logged, "nats://***@q,nats://h3");
}

}  // namespace
