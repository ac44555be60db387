// The AMD S3 SMM handler on its own: the message checks, and copies taken into SMRAM at the
// moment of the call.
#include <gtest/gtest.h>

#include <cstring>

#include "AmdS3SaveFormats.h"
#include "sim/amd_s3/AmdS3Handler.h"

namespace {

// The handler is run without any image, on two separate memory blocks that stand for ordinary RAM
// and SMRAM. The constructor lays out a valid message, record and table in RAM, so a test only has
// to change the one thing it is about. Send passes a buffer to the handler, and Last gives the
// handler's account of it, whether accepted or refused. The handler reaches SMRAM through two
// callbacks, one testing for overlap and one handing out space.
class AmdS3HandlerTest : public testing::Test {
 protected:
  // RAM is 1 MiB and SMRAM 256 KiB.
  AmdS3HandlerTest()
      : ram_(1 << 20),
        smram_(256 << 10),
        handler_(ram_, sim::SmramAccess{
                           [this](std::uint64_t address, std::uint64_t length) {
                             // True if even one byte overlaps. A range ending exactly at the base,
                             // or starting at the end, lies outside.
                             return address < smram_.End() && address + length > smram_.Base();
                           },
                           [this](std::size_t size) -> std::span<std::uint8_t> {
                             // Space is handed out from the base upwards and not taken back; an
                             // empty span tells the handler that the request does not fit.
                             if (smramUsed_ + size > smram_.Size()) {
                               return {};
                             }
                             auto block = smram_.Bytes(smram_.Base() + smramUsed_, size);
                             // Rounds up to a multiple of 16: 16 stays 16, and 0x4004 becomes
                             // 0x4010.
                             smramUsed_ += (size + 15) & ~std::size_t{15};
                             return block;
                           }}) {
    // Spaced so that nothing overlaps: the table alone takes 0x4004 bytes, from 0x2000 up to
    // 0x6004.
    record_ = ram_.Base() + 0x1000;
    table_ = ram_.Base() + 0x2000;
    message_ = ram_.Base() + 0x100;
    AmdS3LibPrivateData record{1, 0, {}, table_};
    std::memcpy(ram_.Pointer(record_), &record, sizeof record);
    // The boundary is at 0x4000 and the next entry at 0x30, where the end mark is written below:
    // an empty, terminated table.
    AmdS3LibTableHeader header{0x54335341, 1, {}, 0x4000, 0x30};
    std::memcpy(ram_.Pointer(table_), &header, sizeof header);
    const std::uint16_t end = 0xFFFF;
    std::memcpy(ram_.Pointer(table_ + 0x30), &end, sizeof end);
    const std::uint32_t mark = 0x01558844;
    std::memcpy(ram_.Pointer(table_ + 0x4000), &mark, sizeof mark);
    WriteMessage(record_);
  }

  // The defaults make a valid message. The length of 16 covers the 4-byte request, the 4 reserved
  // bytes and the 8-byte address.
  void WriteMessage(std::uint64_t recordAddress, std::uint64_t length = 16, std::uint32_t request = 1) {
    AmdS3CloseTableMessage message{AmdS3SmmHandlerGuid, length, request, 0, recordAddress};
    std::memcpy(ram_.Pointer(message_), &message, sizeof message);
  }
  // Translates through ram_, so it suits RAM addresses only; the tests cast SMRAM addresses
  // directly.
  template <class T>
  T* At(std::uint64_t address) {
    return reinterpret_cast<T*>(ram_.Pointer(address));
  }
  // 40 is the size of the complete message. The flag tells the handler which side the call comes
  // from.
  EFI_STATUS Send(std::uint64_t at, std::size_t size = 40, bool fromSmm = false) {
    return handler_.Handle({reinterpret_cast<std::uint8_t*>(at), size}, fromSmm);
  }
  // Needs an earlier Send, as back() on an empty list is undefined.
  const sim::AmdS3Reception& Last() { return handler_.Received().back(); }

  sim::PhysicalMemory ram_;
  sim::PhysicalMemory smram_;
  std::size_t smramUsed_ = 0;
  // Declared after the memories because members are built in declaration order and the handler is
  // given ram_ when it is constructed.
  sim::AmdS3Handler handler_;
  std::uint64_t record_ = 0, table_ = 0, message_ = 0;
};

TEST_F(AmdS3HandlerTest, CopiesRecordAndTableIntoSmramDuringTheCall) {
  ASSERT_EQ(Send(message_), EFI_SUCCESS);
  const auto& got = Last();
  EXPECT_TRUE(got.rejected.empty());
  EXPECT_EQ(got.privateDataAddress, record_);
  EXPECT_EQ(got.tableAddress, table_);
  EXPECT_EQ(got.record, std::vector<std::uint8_t>(At<std::uint8_t>(record_), At<std::uint8_t>(record_) + 16));
  // 0x4000 bytes up to the boundary and 4 for the mark itself.
  ASSERT_EQ(got.table.size(), 0x4004u) << "up to and with the boundary mark";
  EXPECT_EQ(std::memcmp(got.table.data(), At<std::uint8_t>(table_), 0x4004), 0);

  // The SMRAM copies are the handler's own: the caller releasing its table changes nothing.
  std::memset(At<std::uint8_t>(table_), 0xAF, 0x4004);
  ASSERT_GE(got.smramTable, smram_.Base());
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(got.smramTable), got.table.data(), 0x4004), 0);
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(got.smramRecord), got.record.data(), 16), 0);
}

// Each case breaks one condition and names the status it must give; every refusal must also be
// recorded with a reason and without a table.
TEST_F(AmdS3HandlerTest, RefusesMessagesItMustNotTrust) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::uint64_t at;
    std::size_t size;
    bool fromSmm;
    EFI_STATUS expected;
  };
  // The last 64 bytes of SMRAM, far from the space handed out from its base, with room for the
  // 40-byte message.
  std::uint64_t smramMessage = smram_.Base() + smram_.Size() - 64;
  // 39 is one byte short of a full message. A record 8 bytes before the end of RAM starts inside
  // but has half its 16 bytes outside. A boundary of 0x200000 exceeds the whole RAM yet gives
  // EFI_INVALID_PARAMETER, so the offset's limit is checked before the memory range.
  Case cases[] = {
      {"short message", [] {}, message_, 39, false, EFI_INVALID_PARAMETER},
      {"MessageLength", [&] { WriteMessage(record_, 8); }, message_, 40, false, EFI_INVALID_PARAMETER},
      {"RequestCode", [&] { WriteMessage(record_, 16, 2); }, message_, 40, false, EFI_UNSUPPORTED},
      {"buffer in SMRAM from outside",
       [&] { std::memcpy(reinterpret_cast<void*>(smramMessage), At<void>(message_), 40); }, smramMessage, 40, false,
       EFI_ACCESS_DENIED},
      {"record in SMRAM", [&] { WriteMessage(smram_.Base()); }, message_, 40, false, EFI_ACCESS_DENIED},
      {"record outside memory", [&] { WriteMessage(ram_.End() - 8); }, message_, 40, false, EFI_ACCESS_DENIED},
      {"no table", [&] { At<AmdS3LibPrivateData>(record_)->TableAddress = 0; }, message_, 40, false, EFI_NOT_FOUND},
      {"table in SMRAM", [&] { At<AmdS3LibPrivateData>(record_)->TableAddress = smram_.Base(); }, message_, 40,
       false, EFI_ACCESS_DENIED},
      {"table runs out of memory",
       [&] {
         // The header fits in the last 0x100 bytes and can be read, but its boundary of 0x4000
         // points beyond the end of RAM.
         std::uint64_t near = ram_.End() - 0x100;
         std::memcpy(At<void>(near), At<void>(table_), sizeof(AmdS3LibTableHeader));
         At<AmdS3LibPrivateData>(record_)->TableAddress = near;
       },
       message_, 40, false, EFI_ACCESS_DENIED},
      {"boundary beyond any table", [&] { At<AmdS3LibTableHeader>(table_)->BoundaryOffset = 0x200000; }, message_,
       40, false, EFI_INVALID_PARAMETER},
      {"boundary inside the header", [&] { At<AmdS3LibTableHeader>(table_)->BoundaryOffset = 0x10; }, message_, 40,
       false, EFI_INVALID_PARAMETER},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one handler and one memory, so message, table address and boundary are
    // restored before each case makes its change.
    WriteMessage(record_);
    At<AmdS3LibPrivateData>(record_)->TableAddress = table_;
    At<AmdS3LibTableHeader>(table_)->BoundaryOffset = 0x4000;
    c.arrange();
    EXPECT_EQ(Send(c.at, c.size, c.fromSmm), c.expected);
    EXPECT_FALSE(Last().rejected.empty());
    EXPECT_TRUE(Last().table.empty()) << "no table copied";
  }
}

TEST_F(AmdS3HandlerTest, FromInsideSmmTheBufferMayBeSmram) {
  std::uint64_t smramMessage = smram_.Base() + smram_.Size() - 64;
  std::memcpy(reinterpret_cast<void*>(smramMessage), At<void>(message_), 40);
  // The same placement is refused with EFI_ACCESS_DENIED when the call comes from outside; only
  // the flag differs.
  EXPECT_EQ(Send(smramMessage, 40, true), EFI_SUCCESS);
  EXPECT_TRUE(Last().fromSmm);
}

}  // namespace
