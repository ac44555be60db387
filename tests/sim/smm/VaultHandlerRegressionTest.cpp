// Found by fuzz_vault_handler:
// - a request naming an address where the platform has no memory (here 0x10 and 0x1000) made
//   the vault read or write it, and the simulator died of SIGSEGV instead of the vault refusing.
//   The buffers a request names must be memory the sender may name: platform memory outside
//   SMRAM from outside SMM; platform memory, SMRAM or its own stack from inside SMM;
// - a sender in SMM whose buffer addresses came from the input named the host stack across
//   the platform's own frames (found as an ASan stack-buffer-overflow in the vault's read): a
//   vault told to refuse the caller's stack refuses it from SMM too;
// - a save from SMM of an SMRAM range that held free SMRAM put the copy inside the range it
//   copied (an overlapping memcpy). The vault's own store is not a buffer a request may name.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "sim/Platform.h"
#include "vault/VaultMessages.h"

namespace {

constexpr EFI_GUID kId = {0x3D1F0A55, 0x1C2B, 0x4E0A, {0x9B, 0x21, 0x66, 0x0C, 0x5E, 0x7A, 0x11, 0x42}};

class VaultBufferRegression : public ::testing::Test {
 protected:
  VaultBufferRegression() {
    EFI_PHYSICAL_ADDRESS address = 0;
    EXPECT_EQ(platform.memory().AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &address), EFI_SUCCESS);
    data = address;
    message = reinterpret_cast<VaultRequest*>(platform.smmCommRegion());
  }

  // Sends one request from the communication region and returns the vault's answer.
  UINT64 Send(std::uint32_t command, std::uint64_t buffer, std::uint64_t length, bool fromSmm) {
    std::memset(message, 0, sizeof *message);
    message->HeaderGuid = VaultHandlerGuid;
    UINT32 block = command == VaultSaveCommand ? sizeof(VaultSaveBlock) : sizeof(VaultRestoreBlock);
    message->MessageLength = block;
    message->Block.Head = {command, block, VAULT_STATUS_NOT_ANSWERED, kId};
    message->Block.Save.Buffer = buffer;  // Save and Restore share the layout of these two
    message->Block.Save.Length = length;
    UINTN size = SMM_COMMUNICATE_HEADER_SIZE + block;
    EFI_STATUS status = EFI_NOT_STARTED;
    auto send = [&] { status = platform.smm().Communicate(message, &size); };
    fromSmm ? platform.smm().RunInSmm(send) : send();
    EXPECT_EQ(status, EFI_SUCCESS);
    return message->Block.Head.ReturnStatus;
  }

  sim::Platform platform{sim::DefaultBoard()};
  std::uint64_t data = 0;
  VaultRequest* message = nullptr;
};

TEST_F(VaultBufferRegression, AddressesWithoutMemoryAreRefusedAndNeitherReadNorWritten) {
  // The reproducer: a save from nowhere, then a restore to nowhere, both from outside SMM.
  EXPECT_EQ(Send(VaultSaveCommand, 0x1000, 8, false), EFI_ACCESS_DENIED);
  EXPECT_FALSE(platform.vault().Find(kId).has_value());
  ASSERT_EQ(Send(VaultSaveCommand, data, 8, false), EFI_SUCCESS);
  EXPECT_EQ(Send(VaultRestoreCommand, 0x10, 8, false), EFI_ACCESS_DENIED);
  EXPECT_EQ(Send(VaultRestoreCommand, 0x10, 8, true), EFI_ACCESS_DENIED) << "not from SMM either";
  EXPECT_EQ(Send(VaultRestoreCommand, data + 16, 8, false), EFI_SUCCESS) << "platform memory still is";
}

TEST_F(VaultBufferRegression, OnlyCodeInSmmMayNameItsOwnStack) {
  std::array<std::uint8_t, 16> local{};
  auto stack = reinterpret_cast<std::uint64_t>(local.data());
  EXPECT_EQ(Send(VaultSaveCommand, stack, local.size(), false), EFI_ACCESS_DENIED);
  EXPECT_EQ(Send(VaultSaveCommand, stack, local.size(), true), EFI_SUCCESS);
}

TEST_F(VaultBufferRegression, AVaultThatRefusesTheCallerStackRefusesItFromSmm) {
  std::array<std::uint8_t, 16> local{};
  auto stack = reinterpret_cast<std::uint64_t>(local.data());
  platform.vault().RefuseCallerStack();
  EXPECT_EQ(Send(VaultSaveCommand, stack, local.size(), true), EFI_ACCESS_DENIED);
  EXPECT_EQ(Send(VaultSaveCommand, data, 8, true), EFI_SUCCESS) << "platform memory still is";
}

TEST_F(VaultBufferRegression, SmmMayNotNameTheVaultsOwnStore) {
  // The minimised reproducer: from SMM, save the lower half of SMRAM. Every block that can hold
  // the copy lies inside that half, free space included.
  const sim::Smram& smram = platform.smm().smram();
  std::uint64_t used = smram.BytesInUse();
  EXPECT_EQ(Send(VaultSaveCommand, smram.Base(), smram.Size() / 2, true), EFI_ACCESS_DENIED);
  EXPECT_FALSE(platform.vault().Find(kId).has_value());
  EXPECT_EQ(smram.BytesInUse(), used) << "the block taken for the copy is given back";
}

}  // namespace
