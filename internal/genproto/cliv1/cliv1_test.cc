/*
 * Checks the encoded form of the Credentials message from two sides: the generated code writes and
 * reads it, and the protoc tool decodes the same kind of record from a file. Both tests append a
 * field the schema does not know, so a record with extra fields must stay readable.
 */
#include <stdio.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/testing/testing.h"
#include "proto/credentials.pb.h"

namespace kestrova::genproto::cliv1 {
namespace {

// Appends a varint-typed field of another number to an encoding.
std::string WithUnknownField(std::string encoded) {
  // The tag is 9 * 8 + 0 = 72. Tag and value are both below 128, so each fits in a one-byte
  // varint.
  encoded.push_back(static_cast<char>((9 << 3) | 0));  // field 9, varint
  encoded.push_back(42);
  return encoded;
}

TEST(CredentialsTest, OnlySetFieldsAreEncodedAndUnknownFieldsSkipped) {
  kestrova::cli::v1::Credentials c;
  c.set_access_token("tok");
  std::string bytes = c.SerializeAsString();
  // 0x0a is field 1 with wire type 2 (1 * 8 + 2), then the length 3 and the text; unset fields add
  // no bytes.
  EXPECT_EQ(bytes, std::string("\x0a\x03tok", 5));

  kestrova::cli::v1::Credentials back;
  ASSERT_TRUE(back.ParseFromString(WithUnknownField(bytes)));
  EXPECT_EQ(back.access_token(), "tok");
  EXPECT_EQ(back.refresh_token(), "");
  EXPECT_EQ(back.token_type(), "");
  EXPECT_EQ(back.expires_at(), 0);
}

// protoc itself reads what we write.
TEST(CredentialsTest, ProtocDecodesRecord) {
  lib::testing::TempDir dir;
  kestrova::cli::v1::Credentials c;
  c.set_access_token("a.b.c");
  c.set_refresh_token("r");
  c.set_expires_at(1767225600);
  c.set_token_type("Bearer");
  lib::testing::WriteFile(dir.Path() / "rec.bin", WithUnknownField(c.SerializeAsString()));
  std::string cmd = "protoc --decode=kestrova.cli.v1.Credentials -I " +
                    (lib::testing::SourceDir() / "internal/genproto/cliv1").string() +
                    " proto/credentials.proto < " + (dir.Path() / "rec.bin").string();
  lib::testing::CommandRun run = lib::testing::RunCommand(cmd);
  ASSERT_EQ(run.status, 0);
  // protoc prints the unknown field by its number.
  EXPECT_EQ(run.out,
            "access_token: \"a.b.c\"\nrefresh_token: \"r\"\nexpires_at: 1767225600\n"
            "token_type: \"Bearer\"\n9: 42\n");
}

}  // namespace
}  // namespace kestrova::genproto::cliv1
