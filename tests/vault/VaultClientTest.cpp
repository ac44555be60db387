// The image's vault client: argument tests before any lookup, the message bytes and sizes of
// each request, the answer taken from the message, and the choice between the platform's
// communication region and the request's own stack buffer.
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "Guid/SmmCommRegionTable.h"
#include "boot_script/RecorderFixture.h"

namespace test {
namespace {

// The tests call the image's vault functions and look at the messages that arrive at the other
// end. The fixture registers its own handler under the vault's GUID; it records each message and
// then writes the status, and if set the length, that the test chose. Start() binds the image and
// registers that handler, so it must run before any of the wrappers, and changes to the board must
// come before it. The platform's log of Communicate calls adds the size and the buffer address of
// each request.
constexpr EFI_GUID kId = {0x7C1D0F3A, 0x2B4E, 0x4A59, {0x86, 0x01, 0x3D, 0x5E, 0x77, 0x90, 0xA2, 0xB4}};

// Lowest byte first: Le(0x1234, 8) is 34 12 followed by six zeros. The count must not exceed 8,
// since a shift by 64 bits is undefined.
std::vector<std::uint8_t> Le(std::uint64_t value, std::size_t bytes) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < bytes; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  return out;
}
// Copies the GUID as it lies in memory, so on a little-endian host kId starts with 3A 0F 1D 7C.
std::vector<std::uint8_t> GuidBytes(const EFI_GUID& guid) {
  auto* bytes = reinterpret_cast<const std::uint8_t*>(&guid);
  return {bytes, bytes + sizeof guid};
}
std::vector<std::uint8_t> Join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// A stand-in for the vault that keeps every message and answers as told.
class VaultClientTest : public RecorderFixture {
 protected:
  // Leaves the platform's own vault handler out, so that the one registered in Start() answers.
  void SetUp() override { board.omit.insert("vault_handler"); }

  void Start() {
    index_ = Bind();
    platform().smm().RegisterHandler(VaultHandlerGuid, [this](std::span<std::uint8_t> message, bool) {
      // Copied before the answer is written, so the record shows the request as it was sent.
      messages.emplace_back(message.begin(), message.end());
      UINT64 status = answer;
      std::memcpy(message.data() + OFFSET_OF(VaultRequest, Block.Head.ReturnStatus), &status, sizeof status);
      // Set this only when a restore is sent. Its length field takes bytes 64 to 71 of the 72-byte
      // message, whereas a set-attributes message ends at byte 64.
      if (answerLength) {
        std::memcpy(message.data() + OFFSET_OF(VaultRequest, Block.Restore.Length), &*answerLength, 8);
      }
      return EFI_SUCCESS;
    });
  }

  EFI_STATUS Save(const EFI_GUID* id, const void* buffer, UINTN length) {
    return IMAGE_FUNCTION(image(index_), VaultSave)(id, buffer, length);
  }
  EFI_STATUS Update(UINTN offset, const void* buffer, UINTN length) {
    return IMAGE_FUNCTION(image(index_), VaultUpdate)(offset, buffer, length);
  }
  EFI_STATUS Restore(const EFI_GUID* id, void* buffer, UINTN* length) {
    return IMAGE_FUNCTION(image(index_), VaultRestore)(id, buffer, length);
  }
  EFI_STATUS SetAttributes(const EFI_GUID* id) { return IMAGE_FUNCTION(image(index_), VaultSetAttributes)(id); }
  VOID* CommBuffer() { return IMAGE_FUNCTION(image(index_), GetSmmCommBuffer)(); }

  const std::vector<sim::CommunicateCall>& Calls() { return platform().smm().CommunicateLog(); }

  // Publishes a region table with these descriptors, DescriptorSize apart.
  void PublishRegions(const std::vector<EFI_MEMORY_DESCRIPTOR>& descriptors, UINT32 descriptorSize,
                      std::vector<std::uint8_t> padding = {}) {
    auto& table = tables_.emplace_back(sizeof(SMM_COMM_REGION_TABLE_HEADER) + descriptors.size() * descriptorSize);
    SMM_COMM_REGION_TABLE_HEADER header{1, static_cast<UINT32>(descriptors.size()), descriptorSize, 0};
    std::memcpy(table.data(), &header, sizeof header);
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
      // The stride is the caller's value, so it must be at least the size of a descriptor, and
      // padding must fit into the difference: 48 - 40 leaves 8 bytes.
      std::uint8_t* at = table.data() + sizeof header + i * descriptorSize;
      std::memcpy(at, &descriptors[i], sizeof(EFI_MEMORY_DESCRIPTOR));
      if (!padding.empty()) {
        std::memcpy(at + sizeof(EFI_MEMORY_DESCRIPTOR), padding.data(), padding.size());
      }
    }
    ASSERT_EQ(platform().tables().InstallConfigurationTable(gSmmCommRegionTableGuid, table.data()), EFI_SUCCESS);
  }

  std::vector<std::vector<std::uint8_t>> messages;
  UINT64 answer = EFI_SUCCESS;
  std::optional<UINT64> answerLength;
  std::size_t index_ = 0;

 private:
  // A table is installed by its address, so its bytes must outlive the call. When the outer vector
  // grows, the inner ones are moved and their storage stays where it was.
  std::vector<std::vector<std::uint8_t>> tables_;
};

TEST_F(VaultClientTest, BadArgumentsAreRefusedBeforeAnyLookup) {
  for (bool withCommunication : {true, false}) {
    // Starting from a fresh board also drops what SetUp() left out, so the vault handler has to be
    // omitted again.
    board = sim::DefaultBoard();
    board.omit.insert("vault_handler");
    if (!withCommunication) {
      board.omit.insert("smm_communication");
    }
    MakePlatform();
    Start();
    std::uint8_t buffer[8] = {};
    UINTN length = sizeof buffer;
    // A restore with only one of buffer and length is refused. With both null it is a valid
    // restore in place, so that pair isn't listed here.
    const EFI_STATUS statuses[] = {
        Save(nullptr, buffer, 8),       Save(&kId, nullptr, 8),          Save(&kId, buffer, 0),
        Update(0, nullptr, 4),          Update(0, buffer, 0),            Restore(nullptr, buffer, &length),
        Restore(&kId, buffer, nullptr), Restore(&kId, nullptr, &length), SetAttributes(nullptr),
    };
    for (EFI_STATUS status : statuses) {
      EXPECT_EQ(status, EFI_INVALID_PARAMETER) << "communication installed: " << withCommunication;
    }
    EXPECT_TRUE(Calls().empty());
    // Still null even in the round where the protocol is installed, which shows that the arguments
    // are tested before the lookup.
    EXPECT_EQ(IMAGE_GLOBAL(image(index_), mSmmCommunication), nullptr);
  }
}

TEST_F(VaultClientTest, WithoutTheCommunicationProtocolNothingIsSentUntilItExists) {
  board.omit.insert("smm_communication");
  Start();
  std::uint8_t buffer[8] = {};
  // A zero length is a valid argument for a restore, so the call gets as far as the missing
  // protocol.
  UINTN length = 0;
  EXPECT_EQ(Save(&kId, buffer, 8), EFI_NOT_STARTED);
  EXPECT_EQ(Update(0, buffer, 8), EFI_NOT_STARTED);
  EXPECT_EQ(Restore(&kId, buffer, &length), EFI_NOT_STARTED);
  EXPECT_EQ(SetAttributes(&kId), EFI_NOT_STARTED);
  EXPECT_TRUE(Calls().empty());
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(platform().handles().InstallProtocolInterface(&handle, gEfiSmmCommunicationProtocolGuid,
                                                           platform().smm().CommunicationProtocol()),
            EFI_SUCCESS);
  // The earlier failures were not remembered: the next call looks again and finds the protocol.
  EXPECT_EQ(SetAttributes(&kId), EFI_SUCCESS);
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(VaultClientTest, EachRequestSendsItsMessageByteForByte) {
  Start();
  std::uint64_t region = platform().smmCommRegion();
  ASSERT_NE(region, 0u);
  std::uint8_t data[16] = {};
  auto address = reinterpret_cast<std::uint64_t>(data);
  UINTN length = 0x30;
  // The length appears twice, as 8 bytes in the header and as 4 bytes in the block, and doesn't
  // count the 24 header bytes (GUID and length). For a save it is 4 + 4 + 8 + 16 + 8 + 8 = 48, so
  // 72 bytes are sent. The all-ones field is the status before anyone has answered.
  const auto common = [](std::uint64_t messageLength, std::uint32_t command, const EFI_GUID& id) {
    return Join({GuidBytes(VaultHandlerGuid), Le(messageLength, 8), Le(command, 4), Le(messageLength, 4),
                 Le(~0ull, 8), GuidBytes(id)});
  };
  struct Case {
    const char* what;
    std::function<EFI_STATUS()> send;
    std::vector<std::uint8_t> expected;
  };
  // Update takes no id from its caller, so its message must carry ScriptDataVaultId. The restore
  // length stays 0x30 because the handler changes no length in this test.
  std::vector<Case> cases = {
      {"save", [&] { return Save(&kId, data, 16); },
       Join({common(48, 1, kId), Le(address, 8), Le(16, 8)})},
      {"update", [&] { return Update(0x1234, data, 7); },
       Join({common(56, 2, ScriptDataVaultId), Le(0x1234, 8), Le(address, 8), Le(7, 8)})},
      {"restore", [&] { return Restore(&kId, data, &length); },
       Join({common(48, 3, kId), Le(address, 8), Le(0x30, 8)})},
      {"restore in place", [&] { return Restore(&kId, nullptr, nullptr); },
       Join({common(48, 3, kId), Le(0, 8), Le(0, 8)})},
      {"set attributes", [&] { return SetAttributes(&kId); }, Join({common(40, 4, kId), Le(1, 8)})},
  };
  for (const auto& c : cases) {
    // Bytes behind the message are left as they were.
    std::memset(reinterpret_cast<void*>(region), 0xCC, 96);
    messages.clear();
    // The handler itself returns EFI_SUCCESS, so this warning can reach the caller only through
    // the status field of the message.
    answer = EFI_WARN_WRITE_FAILURE;
    EXPECT_EQ(c.send(), EFI_WARN_WRITE_FAILURE) << c.what;
    ASSERT_EQ(messages.size(), 1u) << c.what;
    EXPECT_EQ(messages[0], c.expected) << c.what;
    EXPECT_EQ(Calls().back().commSize, c.expected.size()) << c.what;
    EXPECT_EQ(Calls().back().buffer, region) << c.what;
    // The longest request, an update, has 24 + 56 = 80 bytes, so at least 16 filler bytes are
    // checked for each case.
    for (std::size_t i = c.expected.size(); i < 96; ++i) {
      EXPECT_EQ(reinterpret_cast<std::uint8_t*>(region)[i], 0xCC) << c.what << ", byte " << i;
    }
  }
}

TEST_F(VaultClientTest, ARestoreHandsBackTheLengthWhateverTheAnswer) {
  Start();
  std::uint8_t buffer[8] = {};
  UINTN length = sizeof buffer;
  answer = EFI_BUFFER_TOO_SMALL;
  answerLength = 0x4000;
  EXPECT_EQ(Restore(&kId, buffer, &length), EFI_BUFFER_TOO_SMALL);
  // The length comes back along with an error status, so a caller can learn the size that is
  // needed.
  EXPECT_EQ(length, 0x4000u);

  // A Communicate that reaches no handler leaves the message unanswered.
  platform().smm().UnregisterHandler(VaultHandlerGuid);
  length = 8;
  // The status is the all-ones value the client put into the request, not the EFI_NOT_FOUND that
  // Communicate returned. The length is likewise the one that was sent.
  EXPECT_EQ(Restore(&kId, buffer, &length), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(Calls().back().status, EFI_NOT_FOUND);
  EXPECT_EQ(SetAttributes(&kId), 0xFFFFFFFFFFFFFFFFull);
}

TEST_F(VaultClientTest, WithoutARegionTheStackIsUsedUntilATableAppears) {
  board.omit.insert("smm_comm_region_table");
  Start();
  EXPECT_EQ(SetAttributes(&kId), EFI_SUCCESS);
  std::uint64_t stack = Calls().back().buffer;
  EXPECT_FALSE(platform().ram().Contains(stack, 64));
  // Finding no region is not recorded, so the next request searches again.
  EXPECT_EQ(IMAGE_GLOBAL(image(index_), mSmmCommBuffer), nullptr);

  std::uint8_t region[4096];
  // One page is 4096 bytes, which is exactly the array above.
  EFI_MEMORY_DESCRIPTOR descriptor{EfiConventionalMemory, reinterpret_cast<std::uint64_t>(region), 0, 1, 0};
  PublishRegions({descriptor}, sizeof descriptor);
  EXPECT_EQ(SetAttributes(&kId), EFI_SUCCESS);
  EXPECT_EQ(Calls().back().buffer, reinterpret_cast<std::uint64_t>(region));
  // Found once, kept for good: a later table changes nothing.
  std::uint8_t other[4096];
  descriptor.PhysicalStart = reinterpret_cast<std::uint64_t>(other);
  PublishRegions({descriptor}, sizeof descriptor);
  EXPECT_EQ(SetAttributes(&kId), EFI_SUCCESS);
  EXPECT_EQ(Calls().back().buffer, reinterpret_cast<std::uint64_t>(region));
}

TEST_F(VaultClientTest, TheRegionWalkTakesTheFirstConventionalRegionWithRoomForAnUpdate) {
  board.omit.insert("smm_comm_region_table");
  Start();
  // Nothing is sent in this test and only the returned addresses are compared, so no memory has to
  // exist there.
  constexpr UINT64 kA = 0x10000000;
  constexpr UINT64 kB = 0x20000000;
  auto d = [](UINT32 type, UINT64 start, UINT64 pages, UINT64 virtualStart = 0) {
    return EFI_MEMORY_DESCRIPTOR{type, start, virtualStart, pages, 0};
  };
  struct Case {
    const char* what;
    std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;
    UINT32 descriptorSize;
    std::vector<std::uint8_t> padding;
    UINT64 expected;
  };
  // With 48-byte descriptors, a walk in 40-byte steps would read this padding as a type-7 one.
  std::vector<std::uint8_t> decoy = {7, 0, 0, 0, 0, 0, 0, 0};
  // 2^52 pages of 4096 bytes make 2^64, which wraps to 0, so that region must be passed over. In
  // the last case a 40-byte step would land on the padding and read type 7, start 7 and, from the
  // next descriptor's virtual start, 1 page; the result would be 7 instead of kB.
  std::vector<Case> cases = {
      {"no descriptors", {}, 40, {}, 0},
      {"another type, then one page of type 7", {d(EfiBootServicesData, kA, 4), d(7, kB, 1)}, 40, {}, kB},
      {"type 7 of 0 pages only", {d(7, kA, 0), d(7, kB, 0)}, 40, {}, 0},
      {"a page count whose byte size wraps to 0", {d(7, kA, 1ull << 52), d(7, kB, 1)}, 40, {}, kB},
      {"descriptors 48 bytes apart", {d(7, kA, 0), d(7, kB, 1, 1)}, 48, decoy, kB},
  };
  for (const auto& c : cases) {
    // A region found by an earlier case would otherwise be returned again without a walk.
    IMAGE_GLOBAL(image(index_), mSmmCommBuffer) = nullptr;
    PublishRegions(c.descriptors, c.descriptorSize, c.padding);
    EXPECT_EQ(reinterpret_cast<UINT64>(CommBuffer()), c.expected) << c.what;
  }
  // Installing a null pointer removes the table, so this covers no table at all, as opposed to one
  // without descriptors.
  ASSERT_EQ(platform().tables().InstallConfigurationTable(gSmmCommRegionTableGuid, nullptr), EFI_SUCCESS);
  IMAGE_GLOBAL(image(index_), mSmmCommBuffer) = nullptr;
  EXPECT_EQ(CommBuffer(), nullptr);
}

}  // namespace
}  // namespace test
