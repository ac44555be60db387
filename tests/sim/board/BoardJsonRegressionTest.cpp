// Found by fuzz_board_json: a number too large for any JSON number type (the reproducer had
// "77777700000000000000E0076635") made the JSON reader throw out_of_range, which escaped the
// board file loader, so `pcisim boot --board` died instead of naming the fault (exit code 2).
#include <gtest/gtest.h>

#include <string>

#include "sim/board/BoardJson.h"

namespace {

TEST(BoardJsonRegression, NumbersTooLargeForJsonAreABoardErrorNamingTheFile) {
  for (const char* text : {"77777700000000000000E0076635 3965289933652", "1e999", R"({"name": "x", "mmio": {"0xFED8174C": 1e400}})",
                           R"({"pci": [{"vendor_id": -1e309}]})"}) {
    try {
      (void)sim::LoadBoardText(text, "huge.json");
      ADD_FAILURE() << "loaded: " << text;
    } catch (const sim::BoardError& error) {
      std::string what = error.what();
      EXPECT_NE(what.find("huge.json"), std::string::npos) << what;
      EXPECT_NE(what.find("number overflow"), std::string::npos) << what;
    }
  }
}

}  // namespace
