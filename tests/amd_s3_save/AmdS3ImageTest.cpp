// The AMD S3 save library in a whole image start: its place in the chain, the finaliser after
// a failing driver entry, and the hand-off to the platform's SMM handler.
#include <gtest/gtest.h>

#include "amd_s3_save/AmdS3Fixture.h"
#include "sim/amd_s3/AmdS3Report.h"

namespace {

class AmdS3Image : public test::AmdS3Fixture {
 protected:
  // The platform's own SMM communication this time.
  void SetUp() override {}
};

// The image is unloaded after the failure: what is left is seen as the platform sees it.
TEST_F(AmdS3Image, FailingDriverEntryClosesBothEventsWithoutACheckpoint) {
  board.omit.insert("root_bridge_io");
  sim::DriverImage& image = LoadImage();
  const std::size_t eventsBefore = platform().events().OpenEventCount();
  ASSERT_TRUE(EFI_ERROR(image.Start()));
  EXPECT_TRUE(image.Unloaded());
  EXPECT_EQ(platform().events().OpenEventCount(), eventsBefore) << "an event of the image is still open";
  EXPECT_TRUE(platform().chipset().CpuidProbes().empty());

  auto* record = reinterpret_cast<AmdS3LibPrivateData*>(Setting(AmdS3PrivateDataSetting));
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(PoolLive(Setting(AmdS3TableSetting)));
  ReadyToBoot();
  EXPECT_EQ(record->TableClosed, 0);
  EXPECT_TRUE(platform().amdS3().Handler()->Received().empty());
  EXPECT_TRUE(platform().faults().Empty());
}

TEST_F(AmdS3Image, TheSmmHandlerReceivesTheRecordAndTheTerminatedTable) {
  ASSERT_EQ(StartImage(), EFI_SUCCESS);
  auto* record = IMAGE_GLOBAL(image(), mAmdS3LibPrivateData);
  std::uint64_t table = Setting(AmdS3TableSetting);
  InstallReadyToLock();
  ReadyToBoot();

  const auto& received = platform().amdS3().Handler()->Received();
  ASSERT_EQ(received.size(), 1u);
  const auto& call = received[0];
  EXPECT_EQ(call.status, EFI_SUCCESS) << call.rejected;
  EXPECT_FALSE(call.fromSmm);
  // The handler works on Communicate's copy in SMRAM of the message the image sent.
  EXPECT_TRUE(platform().smm().OverlapsSmram(call.commBuffer, call.commSize));
  ASSERT_FALSE(platform().smm().CommunicateLog().empty());
  EXPECT_EQ(platform().smm().CommunicateLog().back().buffer, Setting(AmdS3CommBufferSetting));
  EXPECT_EQ(call.privateDataAddress, reinterpret_cast<std::uint64_t>(record));
  ASSERT_EQ(call.record.size(), 16u);
  EXPECT_EQ(call.record[0], 1) << "locked";
  EXPECT_EQ(call.record[1], 0) << "not yet closed";
  EXPECT_EQ(call.tableAddress, table);
  ASSERT_EQ(call.table.size(), 0x4004u);
  EXPECT_EQ(call.table[0x30], 0xFF);
  EXPECT_EQ(call.table[0x31], 0xFF);
  EXPECT_TRUE(platform().smm().OverlapsSmram(call.smramRecord, 16));
  EXPECT_TRUE(platform().smm().OverlapsSmram(call.smramTable, 0x4004));
  EXPECT_EQ(record->TableClosed, 1);
  EXPECT_TRUE(platform().faults().Empty());

  auto report = sim::AmdS3Json(platform());
  EXPECT_EQ(report["record"]["table_closed"], 1);
  EXPECT_EQ(report["record"]["boot_script_locked"], 1);
  EXPECT_TRUE(report["table"].is_null()) << "the released table is no longer published";
  ASSERT_EQ(report["handler_received"].size(), 1u);
  EXPECT_EQ(report["handler_received"][0]["table"]["at_next_offset"], "0xFFFF");
  EXPECT_EQ(report["handler_received"][0]["table"]["next_offset"], "0x30");
}

}  // namespace
