// Board components: one name per component, the names a board file's "omit" takes, and a set
// that refuses a misspelled name wherever code still spells components as text.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <vector>

#include "sim/board/Board.h"
#include "sim/board/BoardJson.h"

namespace {

// Checks the component name table in both directions, the set built on it, and the omit list on
// its way through JSON and back. Code may name a component by enum value or by text, and both must
// reach the same member. A plain lookup answers an unknown name with an empty optional, while the
// set throws.
TEST(BoardComponents, EachComponentHasOneNameThatFindsItBack) {
  std::set<std::string_view> names;
  for (const auto& row : sim::kBoardComponentNames) {
    // `second` is false when the name was already in the set, which catches two rows with one
    // name.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_EQ(sim::NameOf(row.component), row.name);
    EXPECT_EQ(sim::FindBoardComponent(row.name), row.component);
  }
  for (const char* wrong : {"", "pci-io", "PCI_IO", "pci_io ", "smm"}) {
    EXPECT_FALSE(sim::FindBoardComponent(wrong).has_value()) << wrong;
  }
}

TEST(BoardComponents, ASetSpelledByNameRefusesANameThatIsNoComponent) {
  sim::ComponentSet set = {"vault_handler", "pci_io"};
  EXPECT_TRUE(set.contains(sim::BoardComponent::PciIo));
  EXPECT_TRUE(set.contains("vault_handler"));
  EXPECT_FALSE(set.contains("variables"));
  EXPECT_FALSE(set.insert("pci_io"));  // there already
  EXPECT_TRUE(set.erase(sim::BoardComponent::PciIo));
  EXPECT_EQ(set, (sim::ComponentSet{sim::BoardComponent::VaultHandler}));

  EXPECT_THROW((void)set.contains("vault-handler"), std::invalid_argument);
  EXPECT_THROW((void)set.insert("smm"), std::invalid_argument);
  // The outer parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_THROW((sim::ComponentSet{"pci_io", "pciio"}), std::invalid_argument);
  // The refused insert left the set as it was.
  EXPECT_EQ(set.size(), 1u);
}

TEST(BoardComponents, OmittedComponentsAreDumpedInTableOrderAndLoadBack) {
  sim::Board board;
  // Deliberately not in table order: SmmImage is given first and comes out last.
  board.omit = {sim::BoardComponent::SmmImage, sim::BoardComponent::RootBridgeIo, sim::BoardComponent::Variables};
  const auto dumped = sim::BoardToJson(board);
  EXPECT_EQ(dumped["omit"], (nlohmann::ordered_json{"root_bridge_io", "variables", "smm_image"}));
  EXPECT_EQ(sim::LoadBoardText(dumped.dump(), "omit.json").omit, board.omit);

  std::vector<sim::BoardComponent> listed(board.omit.begin(), board.omit.end());
  EXPECT_EQ(listed, (std::vector{sim::BoardComponent::RootBridgeIo, sim::BoardComponent::Variables,
                                 sim::BoardComponent::SmmImage}));
}

}  // namespace
