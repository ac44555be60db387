// Dependency expressions from outside bytes: the reader, the text, the evaluator, and the
// dispatcher with the expression on one file beside a file that installs a protocol.
// Whatever the reader accepts encodes back to the same bytes; what it refuses is never started.
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "sim/dispatch/Depex.h"
#include "sim/dispatch/Dispatcher.h"

namespace {

using namespace sim::dispatch;

bool Same(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  DepexRead read = ReadDepex(bytes);
  std::string text = DepexText(bytes);
  if (!read.Ok()) {
    FUZZ_CHECK(read.errorOffset <= size);
    FUZZ_CHECK(text.find("(malformed: ") != std::string::npos);
  } else {
    FUZZ_CHECK(EncodeDepex(read.depex.program) == std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    FUZZ_CHECK(text.find("malformed") == std::string::npos && !text.empty());
    auto none = [](const EFI_GUID&) { return false; };
    auto all = [](const EFI_GUID&) { return true; };
    FUZZ_CHECK(MissingProtocols(read.depex, all).empty());
    (void)EvaluateDepex(read.depex, none);
    (void)EvaluateDepex(read.depex, all);
  }

  // The expression on file 1; file 2 installs the GUID of its first PUSH, if any.
  EFI_GUID given{};
  if (size >= 17) std::memcpy(&given, data + 1, sizeof given);
  std::vector<EFI_GUID> installed;
  DriverFile subject;
  subject.name = {1, 0, 0, {0}};
  subject.depex = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  subject.pe32 = std::vector<std::uint8_t>{'M', 'Z'};
  DriverFile giver = subject;
  giver.name = {2, 0, 0, {0}};
  giver.depex = EncodeDepex(std::vector<DepexInstruction>{{DepexOp::True, {}}, {DepexOp::End, {}}});
  std::vector<DriverFile> files = {subject, giver};

  DispatchHooks hooks;
  hooks.installed = [&](const EFI_GUID& g) {
    for (const EFI_GUID& i : installed) {
      if (Same(i, g)) return true;
    }
    return false;
  };
  hooks.start = [&](const DriverFile& file) {
    // Every start happens while its expression holds.
    DepexRead own = ReadDepex(*file.depex);
    FUZZ_CHECK(own.Ok() && EvaluateDepex(own.depex, hooks.installed));
    if (Same(file.name, giver.name)) installed.push_back(given);
    return EFI_SUCCESS;
  };
  hooks.scheduled = [](const EFI_GUID&) { return true; };
  DispatchResult result = Dispatch(files, hooks);
  FUZZ_CHECK(result.files.size() == 2 && result.order.size() <= 2);
  FUZZ_CHECK(read.Ok() || result.files[0].state == DispatchState::Malformed);
  for (std::size_t i : result.order) FUZZ_CHECK(result.files[i].state == DispatchState::Started);
  return 0;
}
