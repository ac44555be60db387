// The vault handler as a careful trusted store: it keeps copies in SMRAM, answers in
// ReturnStatus, and refuses every request that is malformed, names SMRAM from outside SMM,
// wraps around, or reaches past what it names.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "sim/ActivePlatform.h"
#include "sim/smm/Smm.h"
#include "sim/smm/VaultHandler.h"
#include "vault/VaultMessages.h"

namespace {

constexpr EFI_GUID kId = {0x7C1D0F3A, 0x2B4E, 0x4A59, {0x86, 0x01, 0x3D, 0x5E, 0x77, 0x90, 0xA2, 0xB4}};
// No save under this id is ever accepted in these tests, so it doubles as the unknown id wherever
// EFI_NOT_FOUND is expected.
constexpr EFI_GUID kOtherId = {0x11E2C3D4, 0x55F6, 0x4788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01}};

// Builders prepare a message, Send() passes it through the communication protocol, and the vault's
// answer is read back out of the same message. gtest builds a new fixture for each test, so no
// copy carries over from one test to the next.
class VaultHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { vault.Register(); }

  // Builds the part the commands share, with both length fields in agreement; tests of malformed
  // input then break one field of a good message. ReturnStatus starts as VAULT_STATUS_NOT_ANSWERED
  // so that a handler that wrote nothing is not mistaken for one that succeeded.
  static VaultRequest Request(UINT32 command, const EFI_GUID& id, UINT32 blockLength) {
    VaultRequest message;
    // Clears padding and the block members this command does not use, so whole messages can be
    // compared with memcmp.
    std::memset(&message, 0, sizeof message);
    message.HeaderGuid = VaultHandlerGuid;
    message.MessageLength = blockLength;
    message.Block.Head.Command = command;
    message.Block.Head.BlockLength = blockLength;
    message.Block.Head.ReturnStatus = VAULT_STATUS_NOT_ANSWERED;
    message.Block.Head.VaultId = id;
    return message;
  }
  static VaultRequest SaveRequest(const EFI_GUID& id, std::uint64_t buffer, std::uint64_t length) {
    VaultRequest message = Request(VaultSaveCommand, id, sizeof(VaultSaveBlock));
    message.Block.Save.Buffer = buffer;
    message.Block.Save.Length = length;
    return message;
  }
  // Names kId in every case; a test that wants another id overwrites Head.VaultId afterwards.
  static VaultRequest UpdateRequest(std::uint64_t offset, std::uint64_t buffer, std::uint64_t length) {
    VaultRequest message = Request(VaultUpdateCommand, kId, sizeof(VaultUpdateBlock));
    message.Block.Update.Offset = offset;
    message.Block.Update.Buffer = buffer;
    message.Block.Update.Length = length;
    return message;
  }
  static VaultRequest RestoreRequest(const EFI_GUID& id, std::uint64_t buffer, std::uint64_t length) {
    VaultRequest message = Request(VaultRestoreCommand, id, sizeof(VaultRestoreBlock));
    message.Block.Restore.Buffer = buffer;
    message.Block.Restore.Length = length;
    return message;
  }
  static VaultRequest AttributesRequest(const EFI_GUID& id, std::uint64_t attributes) {
    VaultRequest message = Request(VaultSetAttributesCommand, id, sizeof(VaultSetAttributesBlock));
    message.Block.SetAttributes.Attributes = attributes;
    return message;
  }

  // Sends `message` and returns the vault's answer.
  UINT64 Send(VaultRequest& message) {
    // The size follows the declared MessageLength, not sizeof message, because the union-like
    // request has room for blocks of other commands too.
    UINTN size = SMM_COMMUNICATE_HEADER_SIZE + message.MessageLength;
    EFI_SMM_COMMUNICATION_PROTOCOL* communication = smm.CommunicationProtocol();
    // Communicate is expected to succeed even when the vault refuses, since the refusal travels in
    // ReturnStatus. EXPECT is used because gtest's ASSERT macros cannot return from a function
    // that yields a value.
    EXPECT_EQ(communication->Communicate(communication, &message, &size), EFI_SUCCESS);
    return message.Block.Head.ReturnStatus;
  }
  // Runs the same Send() inside SMM, so a test can compare the answers to one message by where it
  // came from.
  UINT64 SendInSmm(VaultRequest& message) {
    UINT64 status = 0;
    smm.RunInSmm([&] { status = Send(message); });
    return status;
  }

  static std::uint64_t Address(const void* pointer) { return reinterpret_cast<std::uint64_t>(pointer); }

  // The ASSERT leaves only this helper when it fails, not the test that called it.
  void SaveSample() {
    VaultRequest save = SaveRequest(kId, Address(sample.data()), sample.size());
    ASSERT_EQ(Send(save), EFI_SUCCESS);
  }
  // An id without a copy gives an empty vector, so a comparison with expected bytes fails plainly
  // instead of reading through an empty result.
  std::vector<std::uint8_t> Kept(const EFI_GUID& id) {
    auto copy = vault.Find(id);
    return copy ? copy->bytes : std::vector<std::uint8_t>{};
  }
  // The pool is allocated and filled within RunInSmm; the fill value 0x3C lets a test recognise
  // these bytes after they were saved and restored elsewhere.
  VOID* SmramBlock(std::size_t size) {
    VOID* block = nullptr;
    smm.RunInSmm([&] {
      EXPECT_EQ(smm.SystemTable()->SmmAllocatePool(EfiRuntimeServicesData, size, &block), EFI_SUCCESS);
      std::memset(block, 0x3C, size);
    });
    return block;
  }

  // Declaration order matters: smm takes faults, the active platform points at both, and the vault
  // is built on smm. Destruction runs the other way, so the vault goes before the things it refers
  // to.
  sim::FaultLog faults;
  sim::Smm smm{faults};
  sim::ActivePlatformScope active{{.faults = &faults, .smm = &smm}};
  sim::VaultHandler vault{smm};
  // The 32 values all differ and none is 0, so a shifted, missing or cleared byte shows up in a
  // comparison.
  std::array<std::uint8_t, 32> sample{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
};

TEST_F(VaultHandlerTest, SaveKeepsACopyInSmramThatLaterChangesDoNotReach) {
  auto original = std::vector<std::uint8_t>(sample.begin(), sample.end());
  SaveSample();
  // Only the caller's buffer changes here; the kept copy must still begin with 1, not 0xEE.
  sample[0] = 0xEE;
  auto kept = vault.Copies();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].length, sample.size());
  EXPECT_EQ(kept[0].savedFrom, Address(sample.data()));
  EXPECT_EQ(kept[0].attributes, 0u);
  EXPECT_EQ(kept[0].bytes, original);
  // The listing without bytes names the same copy.
  auto listed = vault.Entries();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(std::memcmp(&listed[0].id, &kept[0].id, sizeof listed[0].id), 0);
  EXPECT_EQ(listed[0].savedFrom, kept[0].savedFrom);
  EXPECT_EQ(listed[0].length, kept[0].length);
  EXPECT_EQ(listed[0].attributes, kept[0].attributes);
  // SaveSample() sends from outside SMM, which the recorded request must show.
  ASSERT_EQ(vault.Requests().size(), 1u);
  EXPECT_FALSE(vault.Requests()[0].fromSmm);
}

TEST_F(VaultHandlerTest, MalformedMessagesAreAnsweredWithAnErrorAndChangeNothing) {
  struct Case {
    const char* what;
    VaultRequest message;
    EFI_STATUS expected;
  };
  auto save = SaveRequest(kOtherId, Address(sample.data()), sample.size());
  auto lengthsDisagree = save;
  // MessageLength keeps the save block's size, so the two lengths now contradict each other.
  lengthsDisagree.Block.Head.BlockLength = sizeof(VaultUpdateBlock);
  // Both lengths agree this time, leaving the mismatch with the save command as the reason to
  // refuse.
  auto wrongBlockForCommand = save;
  wrongBlockForCommand.MessageLength = sizeof(VaultUpdateBlock);
  wrongBlockForCommand.Block.Head.BlockLength = sizeof(VaultUpdateBlock);
  auto unknownCommand = save;
  unknownCommand.Block.Head.Command = 5;
  auto zeroLength = SaveRequest(kOtherId, Address(sample.data()), 0);
  auto nullBuffer = SaveRequest(kOtherId, 0, sample.size());
  // 0xFFFFFFFFFFFFFFF0 + 0x20 wraps to 0x10 in 64 bits, so the end would lie below the start.
  auto wraps = SaveRequest(kOtherId, 0xFFFFFFFFFFFFFFF0ull, 0x20);
  std::vector<Case> cases = {
      {"BlockLength differs from MessageLength", lengthsDisagree, EFI_BAD_BUFFER_SIZE},
      {"block size of another command", wrongBlockForCommand, EFI_BAD_BUFFER_SIZE},
      {"unknown command", unknownCommand, EFI_UNSUPPORTED},
      {"save of 0 bytes", zeroLength, EFI_INVALID_PARAMETER},
      {"save from address 0", nullBuffer, EFI_INVALID_PARAMETER},
      {"save of a range that wraps around", wraps, EFI_INVALID_PARAMETER},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Send(c.message), c.expected) << c.what;
    // Being inside SMM lifts the rule about SMRAM addresses but not the checks on form, so the
    // expected status is the same.
    EXPECT_EQ(SendInSmm(c.message), c.expected) << c.what << ", sent from inside SMM";
  }
  // Checked once after all twelve sends, six cases from outside and six from inside.
  EXPECT_TRUE(vault.Copies().empty());
}

TEST_F(VaultHandlerTest, AMessageTooShortForAnAnswerIsLeftUntouched) {
  VaultRequest message = SaveRequest(kId, Address(sample.data()), sample.size());
  message.MessageLength = 16;  // not even the shared part of a command block
  // Snapshot of the whole message, to prove that not even ReturnStatus is written.
  VaultRequest before = message;
  UINTN size = SMM_COMMUNICATE_HEADER_SIZE + 16;
  EFI_SMM_COMMUNICATION_PROTOCOL* communication = smm.CommunicationProtocol();
  // With no room for an answer, the error has to come back from Communicate itself. That is why
  // this test does not use Send(), which expects EFI_SUCCESS there.
  EXPECT_EQ(communication->Communicate(communication, &message, &size), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(std::memcmp(&message, &before, sizeof message), 0);
  EXPECT_TRUE(vault.Copies().empty());
}

TEST_F(VaultHandlerTest, SmramIsNamedOnlyFromInsideSmm) {
  VOID* smram = SmramBlock(sample.size());
  VaultRequest fromSmram = SaveRequest(kId, Address(smram), sample.size());
  EXPECT_EQ(Send(fromSmram), EFI_ACCESS_DENIED);
  EXPECT_TRUE(vault.Copies().empty());
  // A range that only ends inside SMRAM overlaps it just the same.
  VaultRequest straddling = SaveRequest(kId, Address(smram) - 8, 16);
  EXPECT_EQ(Send(straddling), EFI_ACCESS_DENIED);
  // The message refused above is accepted from inside SMM. The copy's origin is now an SMRAM
  // address, which the in-place restores below depend on.
  EXPECT_EQ(SendInSmm(fromSmram), EFI_SUCCESS);
  // Granted first, because a missing attribute also gives EFI_ACCESS_DENIED and would hide the
  // reason this test is after.
  VaultRequest attributes = AttributesRequest(kId, VaultAttributeRestoreInPlace);
  ASSERT_EQ(Send(attributes), EFI_SUCCESS);

  // Outside SMM the vault neither restores into SMRAM nor updates from it.
  std::array<std::uint8_t, 32> buffer{};
  // Buffer 0 together with Length 0 asks for a restore to where the copy was saved from.
  VaultRequest inPlace = RestoreRequest(kId, 0, 0);
  EXPECT_EQ(Send(inPlace), EFI_ACCESS_DENIED);
  VaultRequest intoSmram = RestoreRequest(kId, Address(smram), sample.size());
  EXPECT_EQ(Send(intoSmram), EFI_ACCESS_DENIED);
  VaultRequest updateFromSmram = UpdateRequest(0, Address(smram), 4);
  EXPECT_EQ(Send(updateFromSmram), EFI_ACCESS_DENIED);
  // The same copy may leave for an ordinary buffer: what is refused outside SMM is naming SMRAM as
  // the target, not reading a copy that came from it.
  VaultRequest intoBuffer = RestoreRequest(kId, Address(buffer.data()), buffer.size());
  EXPECT_EQ(Send(intoBuffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], 0x3C);
  EXPECT_EQ(SendInSmm(inPlace), EFI_SUCCESS);
}

TEST_F(VaultHandlerTest, ASecondSaveUnderTheSameIdIsRefused) {
  SaveSample();
  // Differs from the sample in both length and content, so a replaced copy would fail either check
  // below.
  std::array<std::uint8_t, 8> other{9, 9, 9, 9, 9, 9, 9, 9};
  VaultRequest again = SaveRequest(kId, Address(other.data()), other.size());
  EXPECT_EQ(Send(again), EFI_ALREADY_STARTED);
  auto copy = vault.Find(kId);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->length, sample.size());
  EXPECT_EQ(copy->bytes, std::vector<std::uint8_t>(sample.begin(), sample.end()));
}

TEST_F(VaultHandlerTest, UpdateWritesOnlyTheNamedBytesAndNothingPastTheCopy) {
  SaveSample();
  std::array<std::uint8_t, 4> patch{0xA1, 0xA2, 0xA3, 0xA4};
  // 28 + 4 = 32, the last range that still fits the 32-byte copy.
  VaultRequest toEnd = UpdateRequest(28, Address(patch.data()), 4);
  ASSERT_EQ(Send(toEnd), EFI_SUCCESS);
  auto expected = std::vector<std::uint8_t>(sample.begin(), sample.end());
  std::copy(patch.begin(), patch.end(), expected.begin() + 28);
  EXPECT_EQ(Kept(kId), expected);

  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
    EFI_STATUS status;
  };
  // 29 + 4 = 33 ends one byte too far, and 33 starts past the end. ~0 - 1 plus 4 wraps to 2, which
  // a plain check of offset + length against 32 would let through. A length of 0 is answered as a
  // bad parameter, not as a bad size.
  for (const Case& c : {Case{29, 4, EFI_BAD_BUFFER_SIZE}, Case{33, 1, EFI_BAD_BUFFER_SIZE},
                        Case{~0ull - 1, 4, EFI_BAD_BUFFER_SIZE}, Case{0, 0, EFI_INVALID_PARAMETER}}) {
    VaultRequest update = UpdateRequest(c.offset, Address(patch.data()), c.length);
    EXPECT_EQ(Send(update), c.status) << "offset " << c.offset << " length " << c.length;
  }
  // The refused updates must leave the copy as the one good update made it.
  EXPECT_EQ(Kept(kId), expected);
  VaultRequest unknown = UpdateRequest(0, Address(patch.data()), 4);
  unknown.Block.Head.VaultId = kOtherId;
  EXPECT_EQ(Send(unknown), EFI_NOT_FOUND);
}

TEST_F(VaultHandlerTest, RestoreIntoABufferNeedsRoomForTheWholeCopy) {
  SaveSample();
  std::array<std::uint8_t, 40> buffer;
  // 0xCC does not occur in the sample, so any byte the vault writes is visible.
  buffer.fill(0xCC);
  // One byte short of 32: nothing is written, and Length comes back as the size needed, so a
  // caller can retry with a large enough buffer.
  VaultRequest shorter = RestoreRequest(kId, Address(buffer.data()), 31);
  EXPECT_EQ(Send(shorter), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(shorter.Block.Restore.Length, sample.size());
  EXPECT_EQ(buffer[0], 0xCC);

  // Of the 40 bytes offered 32 are written, and Length is lowered to 32 to say so.
  VaultRequest longer = RestoreRequest(kId, Address(buffer.data()), buffer.size());
  EXPECT_EQ(Send(longer), EFI_SUCCESS);
  EXPECT_EQ(longer.Block.Restore.Length, sample.size());
  EXPECT_EQ(std::memcmp(buffer.data(), sample.data(), sample.size()), 0);
  // The bytes behind the copy's length are not the vault's to write.
  for (std::size_t i = sample.size(); i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], 0xCC) << "byte " << i;
  }
  VaultRequest unknown = RestoreRequest(kOtherId, Address(buffer.data()), buffer.size());
  EXPECT_EQ(Send(unknown), EFI_NOT_FOUND);
  // No copy means no size to report, so Length keeps the caller's 40.
  EXPECT_EQ(unknown.Block.Restore.Length, buffer.size());
  // Address 0 means in place only when Length is 0 as well; with a length of 8 the request
  // contradicts itself.
  VaultRequest lengthWithoutBuffer = RestoreRequest(kId, 0, 8);
  EXPECT_EQ(Send(lengthWithoutBuffer), EFI_INVALID_PARAMETER);
}

TEST_F(VaultHandlerTest, RestoreInPlaceNeedsTheAttribute) {
  SaveSample();
  auto original = sample;
  // Clears the place the copy was saved from, so a restore in place can be told from doing
  // nothing.
  sample.fill(0);
  VaultRequest inPlace = RestoreRequest(kId, 0, 0);
  EXPECT_EQ(Send(inPlace), EFI_ACCESS_DENIED);
  EXPECT_EQ(sample[0], 0);

  // The vault holds a copy under kId, so this refusal is about the value 2 and not about the id.
  VaultRequest badBits = AttributesRequest(kId, 2);
  EXPECT_EQ(Send(badBits), EFI_INVALID_PARAMETER);
  VaultRequest unknown = AttributesRequest(kOtherId, VaultAttributeRestoreInPlace);
  EXPECT_EQ(Send(unknown), EFI_NOT_FOUND);
  VaultRequest attributes = AttributesRequest(kId, VaultAttributeRestoreInPlace);
  ASSERT_EQ(Send(attributes), EFI_SUCCESS);
  EXPECT_EQ(vault.Find(kId)->attributes, VaultAttributeRestoreInPlace);

  // Built anew, so that ReturnStatus no longer carries the earlier refusal.
  inPlace = RestoreRequest(kId, 0, 0);
  ASSERT_EQ(Send(inPlace), EFI_SUCCESS);
  EXPECT_EQ(inPlace.Block.Restore.Length, sample.size());
  EXPECT_EQ(sample, original);

  // The platform's own restore at S3 resume follows the same rule.
  sample.fill(0);
  // Called directly, without a message; the attribute set above still applies.
  EXPECT_EQ(vault.RestoreInPlace(kId), EFI_SUCCESS);
  EXPECT_EQ(sample, original);
  EXPECT_EQ(vault.RestoreInPlace(kOtherId), EFI_NOT_FOUND);
}

TEST_F(VaultHandlerTest, ARestoreMayNotOverwriteItsOwnMessage) {
  SaveSample();
  VaultRequest message = RestoreRequest(kId, 0, 0);
  // The target is the request itself. Its length is no reason to refuse, because the two 16-byte
  // GUIDs in the message alone already equal the 32-byte copy.
  message.Block.Restore.Buffer = Address(&message);
  message.Block.Restore.Length = sizeof message;
  EXPECT_EQ(Send(message), EFI_INVALID_PARAMETER);
  // An intact header and Length show that the copy was not written over the message before the
  // refusal.
  EXPECT_EQ(std::memcmp(&message.HeaderGuid, &VaultHandlerGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(message.Block.Restore.Length, sizeof message);
}

}  // namespace
