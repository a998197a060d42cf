#include "hdcore/scram/scram.h"

#include <gtest/gtest.h>

namespace hdcore::scram {
namespace {

struct Vector {
  const char* name;
  Hash hash;
  const char* nonce;
  const char* server_first;
  const char* client_final;
  const char* server_final;
};

// RFC 5802 section 5 and RFC 7677 section 3; the SHA-512 exchange was
// computed separately with Python's hashlib and hmac.
const Vector kVectors[] = {
    {"sha1", Hash::kSHA1, "fyko+d2lbbFgONRv9qkxdawL",
     "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
     "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
     "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
    {"sha256", Hash::kSHA256, "rOprNGfwEbeRWgbNEkqO",
     "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
     "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
     "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
     "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
    {"sha512", Hash::kSHA512, "clientNonceX512",
     "r=clientNonceX512serverPart,s=c2l4dGVlbi1ieXRlLXNsdA==,i=4096",
     "c=biws,r=clientNonceX512serverPart,p=UvE54IwvBBQlKef/bXa6u/1oX7AV8bO6Qoy72vf08B6pMxIiWX3wQr6"
     "FyjxbHOIFhyweaVE/Fei3hKOsrep/kg==",
     "v=eWbTtRv9vqSOGZcNshM7eKBZA4m7SFz4Jll6pEgqDpElY3n/2tR22pll1D112f3VZOQ9vMQ1zt0Cz0+3HZOAkw=="},
};

TEST(ScramTest, KnownExchanges) {
  for (const auto& v : kVectors) {
    Client c(v.hash, "user", "pencil");
    c.SetNonce(v.nonce);
    ASSERT_TRUE(c.Step("")) << v.name;
    EXPECT_EQ(c.Out(), std::string("n,,n=user,r=") + v.nonce) << v.name;
    ASSERT_TRUE(c.Step(v.server_first)) << v.name << ": " << c.Err().Message();
    EXPECT_EQ(c.Out(), v.client_final) << v.name;
    EXPECT_FALSE(c.Step(v.server_final)) << v.name;
    EXPECT_FALSE(c.Err()) << v.name << ": " << c.Err().Message();
    EXPECT_FALSE(c.Step("")) << "no steps after the last";
  }
}

TEST(ScramTest, RandomNonceIsEightBase64Characters) {
  Client c(Hash::kSHA256, "u", "p");
  ASSERT_TRUE(c.Step(""));
  ASSERT_EQ(c.Out().size(), std::string("n,,n=u,r=").size() + 8);
}

TEST(ScramTest, UserNameEscapes) {
  Client c(Hash::kSHA1, "a=b,c", "p=,");
  c.SetNonce("N");
  c.Step("");
  EXPECT_EQ(c.Out(), "n,,n=a=3Db=2Cc,r=N");
}

std::string ServerFirstError(const char* server_first) {
  Client c(Hash::kSHA1, "user", "pencil");
  c.SetNonce("abc");
  c.Step("");
  EXPECT_FALSE(c.Step(server_first));
  return c.Err().Message();
}

TEST(ScramTest, ServerFirstErrors) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"r=abcd,s=QSXCR+Q6sek8bf92,i=4096,x=1",
       "expected 3 fields in first SCRAM-SHA-1 server message, got 4: "
       "\"r=abcd,s=QSXCR+Q6sek8bf92,i=4096,x=1\""},
      {"x=abcd,s=QSXCR+Q6sek8bf92,i=4096", "server sent an invalid SCRAM-SHA-1 nonce: \"x=abcd\""},
      {"r=abcd,x=QSXCR+Q6sek8bf92,i=4096",
       "server sent an invalid SCRAM-SHA-1 salt: \"x=QSXCR+Q6sek8bf92\""},
      {"r=abcd,s=QSXCR+Q6sek8bf92,4096",
       "server sent an invalid SCRAM-SHA-1 iteration count: \"4096\""},
      {"r=ab,s=QSXCR+Q6sek8bf92,i=4096",
       "server SCRAM-SHA-1 nonce is not prefixed by client nonce: got \"ab\", want "
       "\"abc\"+\"...\""},
      {"r=abcd,s=QSX!,i=4096", "cannot decode SCRAM-SHA-1 salt sent by server: \"s=QSX!\""},
      {"r=abcd,s=QSXCR+Q6sek8bf92,i=12x",
       "server sent an invalid SCRAM-SHA-1 iteration count: \"i=12x\""},
      {"r=abcd,s=QSXCR+Q6sek8bf92,i=0",
       "server sent an unacceptable SCRAM-SHA-1 iteration count 0: it must be from 4096 to "
       "10000000"},
      {"r=abcd,s=QSXCR+Q6sek8bf92,i=4095",
       "server sent an unacceptable SCRAM-SHA-1 iteration count 4095: it must be from 4096 to "
       "10000000"},
      {"r=abcd,s=QSXCR+Q6sek8bf92,i=99999999999",
       "server sent an unacceptable SCRAM-SHA-1 iteration count 99999999999: it must be from "
       "4096 to 10000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(ServerFirstError(c.in), c.err) << c.in;
}

TEST(ScramTest, ServerNonceMayEqualClientNonce) {
  Client c(Hash::kSHA1, "user", "pencil");
  c.SetNonce("abc");
  c.Step("");
  EXPECT_TRUE(c.Step("r=abc,s=QSXCR+Q6sek8bf92,i=4096")) << c.Err().Message();
}

std::string ServerFinalError(const char* server_final) {
  const Vector& v = kVectors[0];
  Client c(v.hash, "user", "pencil");
  c.SetNonce(v.nonce);
  c.Step("");
  c.Step(v.server_first);
  EXPECT_FALSE(c.Step(server_final));
  return c.Err().Message();
}

TEST(ScramTest, ServerFinalErrors) {
  EXPECT_EQ(ServerFinalError("e=invalid-proof"), "SCRAM-SHA-1 authentication error: invalid-proof");
  EXPECT_EQ(ServerFinalError("v=AAAA"),
            "cannot authenticate SCRAM-SHA-1 server signature: \"AAAA\"");
  EXPECT_EQ(ServerFinalError("v=rmF9pqV8S7suAoZWja4dJRkFsKQ=,x=1"),
            "unsupported SCRAM-SHA-1 final message from server: "
            "\"v=rmF9pqV8S7suAoZWja4dJRkFsKQ=,x=1\"");
}

TEST(ScramTest, FirstErrorSticks) {
  Client c(Hash::kSHA1, "user", "pencil");
  c.SetNonce("abc");
  c.Step("");
  EXPECT_FALSE(c.Step("bad"));
  const std::string first = c.Err().Message();
  EXPECT_FALSE(c.Step("r=abcd,s=QSXCR+Q6sek8bf92,i=4096"));
  EXPECT_EQ(c.Err().Message(), first);
  EXPECT_TRUE(c.Out().empty());
}

}  // namespace
}  // namespace hdcore::scram
