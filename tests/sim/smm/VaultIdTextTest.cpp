// How reports name the vault's copies: the recorder's ids by name, any id by its GUID text,
// upper-case hex in the registry form with every digit written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot_script/BootScriptFormat.h"
#include "sim/smm/VaultHandler.h"

namespace {

TEST(VaultIdText, KnownAndUnknownIdsReadTheSameWay) {
  struct Case {
    EFI_GUID id;
    const char* text;
    const char* name;  // nullptr: the text
  };
  const std::vector<Case> cases = {
      {ScriptDataVaultId, "AEA6B965-DCF5-4311-B4B8-0F12464494D2", "ScriptDataVaultId"},
      {BootTimeScriptVaultId, "B5AF1D7A-B8CF-4EB3-8925-A820E16B687D", "BootTimeScriptVaultId"},
      {ScriptAddressVaultId, "1810AB4A-2314-4DF6-81EB-67C6EC058591", "ScriptAddressVaultId"},
      {SmmScriptDataVaultId, "627EE2DA-3BF9-439B-929F-2E0E6E9DBA62", "SmmScriptDataVaultId"},
      {{0x3D1F0A55, 0x1C2B, 0x4E0A, {0x9B, 0x21, 0x66, 0x0C, 0x5E, 0x7A, 0x11, 0x42}},
       "3D1F0A55-1C2B-4E0A-9B21-660C5E7A1142", nullptr},
      {{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, "00000000-0000-0000-0000-000000000000", nullptr},
      {{0x00000001, 0x0002, 0x0003, {0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B}},
       "00000001-0002-0003-0405-060708090A0B", nullptr},
      {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
       "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", nullptr},
      // One byte off a known id is another id.
      {{0xAEA6B965, 0xDCF5, 0x4311, {0xB4, 0xB8, 0x0F, 0x12, 0x46, 0x44, 0x94, 0xD3}},
       "AEA6B965-DCF5-4311-B4B8-0F12464494D3", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sim::VaultGuidText(c.id), c.text);
    EXPECT_EQ(sim::VaultIdName(c.id), c.name != nullptr ? c.name : c.text) << c.text;
  }
}

}  // namespace
