// Password hashes: new ones at the current cost, stored ones at their own, and the memory of
// passwords already verified (which only the right password for the same stored value reaches).
#include <gtest/gtest.h>

#include <string>

#include "platform/os/PasswordHash.h"

namespace qor::os {
namespace {

TEST(PasswordHash, NewHashesUseTheCurrentCostAndStoredOnesKeepTheirs) {
  const std::string nova = HashPassword("Senha Nova ç");
  EXPECT_EQ(nova.rfind("pbkdf2-sha256$600000$", 0), 0u) << nova;
  EXPECT_TRUE(VerifyPassword("Senha Nova ç", nova));
  EXPECT_FALSE(VerifyPassword("Senha nova ç", nova));

  const std::string antiga = HashPassword("antiga", 1000);
  EXPECT_EQ(antiga.rfind("pbkdf2-sha256$1000$", 0), 0u);
  EXPECT_TRUE(VerifyPassword("antiga", antiga));
  for (const char* malformada : {"", "pbkdf2-sha256$1000$x", "sha1$1000$AAAA$AAAA", "pbkdf2-sha256$0$AAAA$AAAA",
                                 "pbkdf2-sha256$99999999$AAAA$AAAA"})
    EXPECT_FALSE(VerifyPassword("antiga", malformada)) << malformada;
}

TEST(PasswordHash, AVerifiedPasswordIsRememberedAndAWrongOneAlwaysPaysTheFullCost) {
  const std::string guardada = HashPassword("certa", 1000);
  const auto antes = PasswordDerivations();
  EXPECT_TRUE(VerifyPassword("certa", guardada));
  EXPECT_EQ(PasswordDerivations(), antes + 1);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(VerifyPassword("certa", guardada));
  EXPECT_EQ(PasswordDerivations(), antes + 1);  // remembered

  for (const char* errada : {"errada", "certa ", "cert", ""}) EXPECT_FALSE(VerifyPassword(errada, guardada));
  EXPECT_FALSE(VerifyPassword("errada", guardada));
  EXPECT_EQ(PasswordDerivations(), antes + 6);  // every wrong attempt derived anew

  // A new stored value (the administrator changed the password) forgets the old one: the old
  // password is refused the full way, the new one verified once.
  const std::string trocada = HashPassword("outra", 1000);
  EXPECT_FALSE(VerifyPassword("certa", trocada));
  EXPECT_TRUE(VerifyPassword("outra", trocada));
  EXPECT_TRUE(VerifyPassword("outra", trocada));
  EXPECT_EQ(PasswordDerivations(), antes + 8);
}

}  // namespace
}  // namespace qor::os
