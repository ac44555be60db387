// Driver images whose recorder and vault client are driven function by function: each image
// is loaded with its service tables captured as its entry would capture them, and a test
// calls the recorder's functions by name, inside SMM where the image is an SMM one.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "boot_script/BootScriptFormat.h"
#include "BootScriptRecorder.h"
#include "Library/ImageChain.h"
#include "VaultClient.h"
#include "Protocol/SmmReadyToLock.h"
#include "support/ImageFixture.h"
#include "vault/VaultMessages.h"

namespace test {

class RecorderFixture : public ImageFixture {
 protected:
  // Loads a fresh image copy with its service table globals set; returns its index.
  std::size_t Bind() {
    BindImage();
    return current();
  }

  void InSmm(const std::function<void()>& body) { platform().smm().RunInSmm(body); }

  EFI_STATUS Init(std::size_t index = 0) {
    return IMAGE_FUNCTION(image(index), BootScriptRecorderInit)(image(index).Handle(), platform().SystemTable());
  }
  EFI_STATUS InitInSmm(std::size_t index) {
    EFI_STATUS status = EFI_SUCCESS;
    InSmm([&] { status = Init(index); });
    return status;
  }
  void Fini(std::size_t index = 0) { IMAGE_FUNCTION(image(index), BootScriptRecorderFini)(); }

  EFI_STATUS Record(UINT32 width, UINT64 address, const void* data, std::size_t index = 0) {
    return IMAGE_FUNCTION(image(index), RecordPciConfigWrite)(width, address, data);
  }
  EFI_STATUS Record32(UINT64 address, UINT32 value, std::size_t index = 0) {
    return Record(EfiBootScriptWidthUint32, address, &value, index);
  }

  BootScriptPrivateData*& Active(std::size_t index = 0) {
    return IMAGE_GLOBAL(image(index), mActiveScriptData);
  }
  std::span<std::uint8_t> Table(const BootScriptPrivateData& record) {
    return platform().ram().Bytes(record.TableAddress, std::uint64_t{record.PageCount} * EFI_PAGE_SIZE);
  }
  std::vector<std::uint8_t> Bytes(std::uint64_t address, std::size_t length) {
    auto* first = reinterpret_cast<const std::uint8_t*>(address);
    return {first, first + length};
  }

  UINT64 ScriptSetting() {
    return platform().pcd().Get(ScriptDataAddressSettingTokenSpace, ScriptDataAddressSettingToken);
  }
  UINT64 SmmScriptSetting() {
    return platform().pcd().Get(sim::PcdStore::DefaultTokenSpace(), SmmScriptDataAddressSettingToken);
  }

  // Installs EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL, as the platform does at the end of DXE.
  void InstallDxeLock() {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(platform().handles().InstallProtocolInterface(&handle, gEfiDxeSmmReadyToLockProtocolGuid, nullptr),
              EFI_SUCCESS);
  }

  // Vault requests the vault answered, of one command.
  std::vector<sim::VaultRequestRecord> VaultRequests(UINT32 command) {
    std::vector<sim::VaultRequestRecord> found;
    for (const auto& request : platform().vault().Requests()) {
      if (request.command == command) {
        found.push_back(request);
      }
    }
    return found;
  }

};

inline bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace test
