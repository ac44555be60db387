// An image whose AMD S3 save library is driven step by step: its initialiser, the lock, ready
// to boot and its finaliser, with a recording SMM communication protocol in place of SMM.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "AmdS3SaveFormats.h"
#include "AmdS3SaveLib.h"
#include "Guid/EventGroup.h"
#include "Protocol/SmmCommunication.h"
#include "Protocol/SmmReadyToLock.h"
#include "support/ImageFixture.h"

namespace test {

// Records every Communicate call and what the caller's memory held at that moment.
struct RecordingCommunication {
  // Holds copies, not pointers: after the call the library releases its table and clears
  // TableAddress, so a later look would find nothing.
  struct Call {
    std::vector<std::uint8_t> message;
    UINTN size = 0;
    AmdS3LibPrivateData record{};
    // True only if the record's address is the start of a live pool block.
    bool tableLive = false;
    std::vector<std::uint8_t> tableHead;  // the first 0x40 bytes of the table
  };

  // Has to stay the first member, because Communicate turns the protocol pointer it receives back
  // into the recorder.
  EFI_SMM_COMMUNICATION_PROTOCOL protocol{&RecordingCommunication::Communicate};
  // Set by Load; it must be valid before the first full-size message arrives.
  sim::Platform* platform = nullptr;
  std::vector<Call> calls;

  // Static because the protocol slot holds a plain function pointer. The recorder is recovered
  // from This.
  static EFI_STATUS EFIAPI Communicate(const EFI_SMM_COMMUNICATION_PROTOCOL* This, VOID* buffer, UINTN* size) {
    auto* self = reinterpret_cast<RecordingCommunication*>(const_cast<EFI_SMM_COMMUNICATION_PROTOCOL*>(This));
    Call call;
    call.size = *size;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    call.message.assign(bytes, bytes + *size);
    // A message too short to hold the address is recorded with its bytes alone, leaving the record
    // zeroed and tableLive false.
    if (*size >= sizeof(AmdS3CloseTableMessage)) {
      AmdS3CloseTableMessage message;
      std::memcpy(&message, buffer, sizeof message);
      // Follows the address in the message as it stands, so the library must have put a readable
      // record there.
      std::memcpy(&call.record, reinterpret_cast<void*>(message.PrivateDataAddress), sizeof call.record);
      std::uint64_t table = call.record.TableAddress;
      auto pool = self->platform->memory().FindPool(table);
      // The comparison rules out an address that merely falls inside some other block.
      call.tableLive = pool.has_value() && pool->address == table;
      if (call.tableLive) {
        auto* head = reinterpret_cast<std::uint8_t*>(table);
        // 0x40 bytes reach past the 0x30-byte header, far enough to see an end mark at the first
        // entry.
        call.tableHead.assign(head, head + 0x40);
      }
    }
    self->calls.push_back(std::move(call));
    // Success is the only answer given, so a refusal by SMM is not exercised through this
    // recorder.
    return EFI_SUCCESS;
  }
};
// Guards the cast in Communicate: with another member in front, it would give a wrong address.
static_assert(offsetof(RecordingCommunication, protocol) == 0);

// Each helper works on the image bound last, so after a second Load they address the new image
// while the platform and its settings stay shared.
class AmdS3Fixture : public ImageFixture {
 protected:
  // The platform's own SMM communication is left out so that the recording one is found.
  void SetUp() override { board.omit.insert("smm_communication"); }

  // Binds without running the initialiser, leaving room to change settings or install protocols
  // before Init. Earlier recorded calls are dropped.
  sim::DriverImage& Load() {
    sim::DriverImage& loaded = BindImage();
    communication_.platform = &platform();
    communication_.calls.clear();
    return loaded;
  }
  void InstallCommunication() {
    // A null handle asks for a new one, so each installation stands on a handle of its own.
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(platform().handles().InstallProtocolInterface(&handle, gEfiSmmCommunicationProtocolGuid,
                                                             &communication_.protocol),
              EFI_SUCCESS);
  }

  // Calls the library's initialiser directly with the arguments an entry point gets, without
  // starting the driver around it.
  EFI_STATUS Init() {
    return IMAGE_FUNCTION(CurrentImage(), AmdS3SaveInit)(CurrentImage().Handle(), platform().SystemTable());
  }
  void Fini() { IMAGE_FUNCTION(CurrentImage(), AmdS3SaveFini)(); }
  // Returns 0 for a good table and 7 for a damaged one. A bad signature or boundary also raises a
  // checkpoint, so without a debugger the call may not return.
  UINT32 TableCheck() { return IMAGE_FUNCTION(CurrentImage(), AmdS3TableCheck)(); }

  void InstallReadyToLock() {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(platform().handles().InstallProtocolInterface(&handle, gEfiDxeSmmReadyToLockProtocolGuid, nullptr),
              EFI_SUCCESS);
  }
  // Signals the whole group, so callbacks of previously loaded images run too if their events are
  // still open.
  void ReadyToBoot() { platform().events().SignalGroup(gEfiEventReadyToBootGuid); }

  std::uint64_t Setting(UINTN token) { return platform().pcd().Get(sim::PcdStore::DefaultTokenSpace(), token); }
  void SetSetting(UINTN token, std::uint64_t value) {
    platform().pcd().Set(sim::PcdStore::DefaultTokenSpace(), token, value);
  }

  // A reference to the image's own pointer. Table, Header, U32At and U16At go through it, so they
  // need a record whose TableAddress is not 0, which no longer holds after a hand-off.
  AmdS3LibPrivateData*& Record() { return IMAGE_GLOBAL(CurrentImage(), mAmdS3LibPrivateData); }
  EFI_EVENT& LockEvent() { return IMAGE_GLOBAL(CurrentImage(), mBootScriptLockEvent); }
  EFI_EVENT& CloseTableEvent() { return IMAGE_GLOBAL(CurrentImage(), mCloseTableEvent); }
  std::uint8_t* Table() { return reinterpret_cast<std::uint8_t*>(Record()->TableAddress); }
  AmdS3LibTableHeader* Header() { return reinterpret_cast<AmdS3LibTableHeader*>(Table()); }
  bool PoolLive(std::uint64_t address) {
    auto pool = platform().memory().FindPool(address);
    return pool.has_value() && pool->address == address;
  }
  std::uint32_t U32At(std::uint64_t offset) {
    std::uint32_t value;
    // memcpy allows any offset, aligned or not.
    std::memcpy(&value, Table() + offset, sizeof value);
    return value;
  }
  std::uint16_t U16At(std::uint64_t offset) {
    std::uint16_t value;
    std::memcpy(&value, Table() + offset, sizeof value);
    return value;
  }

  // A pool block as another image sharing the library would have left it.
  template <class T>
  T* ForeignPool(std::size_t size) {
    VOID* block = nullptr;
    // The block stays allocated, so a test can check afterwards that the library did not release
    // it.
    EXPECT_EQ(platform().memory().AllocatePool(EfiRuntimeServicesData, size, &block), EFI_SUCCESS);
    std::memset(block, 0, size);
    return static_cast<T*>(block);
  }

  // Messages printed since `mark`, in order.
  std::vector<std::string> LogSince(std::size_t mark) {
    std::vector<std::string> texts;
    const auto& log = platform().debugOutput().Log();
    // A mark equal to the log's size gives an empty list, meaning nothing was printed since.
    for (std::size_t i = mark; i < log.size(); ++i) {
      texts.push_back(log[i].text);
    }
    return texts;
  }

  RecordingCommunication communication_;
};

// Replaces one boot service for the life of the guard.
template <class Service>
class ServicePatch {
 public:
  // The old service is saved in the initialiser list, before the body overwrites the slot; the
  // other way round it would be lost.
  ServicePatch(Service& slot, Service replacement) : slot_(slot), original_(slot) { slot_ = replacement; }
  ~ServicePatch() { slot_ = original_; }
  // A copy would restore the slot a second time, possibly undoing a later patch.
  ServicePatch(const ServicePatch&) = delete;
  ServicePatch& operator=(const ServicePatch&) = delete;
  // Lets a replacement pass calls on to the service it stands in for.
  Service Original() const { return original_; }

 private:
  Service& slot_;
  Service original_;
};

}  // namespace test
