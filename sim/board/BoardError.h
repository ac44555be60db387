// A board file that cannot be used.
#pragma once
#include <stdexcept>

namespace sim {

// The message names the file, the field as a JSON pointer ("/pci/3/vendor_id") and the reason,
// on one line with the board's control characters written out.
class BoardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace sim
