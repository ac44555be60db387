// Dependency expressions from outside bytes: the reader, the text, the evaluator, and the
// dispatcher with the expression on one file beside a file that installs a protocol.
// Whatever the reader accepts encodes back to the same bytes; what it refuses is never started.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "sim/dispatch/Depex.h"
#include "sim/dispatch/Dispatcher.h"

namespace {

using namespace sim::dispatch;

// The two files and the hooks, made once: each input only puts its bytes on the first file
// and starts with nothing installed, so no input sees what an earlier one did.
struct World {
  static constexpr EFI_GUID kSubject = {1, 0, 0, {0}};
  static constexpr EFI_GUID kGiver = {2, 0, 0, {0}};

  World() {
    DriverFile subject;
    subject.name = kSubject;
    subject.depex.emplace();
    subject.pe32 = std::vector<std::uint8_t>{'M', 'Z'};
    DriverFile giver = subject;
    giver.name = kGiver;
    giver.depex = EncodeDepex(std::vector<DepexInstruction>{{DepexOp::True, {}}, {DepexOp::End, {}}});
    giverRead = ReadDepex(*giver.depex);
    if (!giverRead.Ok()) fuzz::Violated("the installing file's own expression does not read");
    files = {std::move(subject), std::move(giver)};

    hooks.installed = [this](const EFI_GUID& g) {
      return std::any_of(installed.begin(), installed.end(), [&](const EFI_GUID& i) { return SameGuid(i, g); });
    };
    hooks.start = [this](const DriverFile& file) {
      // Every start is of one of the files given, and happens while its expression holds.
      const std::size_t index = static_cast<std::size_t>(&file - files.data());
      FUZZ_CHECK(index < files.size());
      const DepexRead& own = index == 0 ? *subjectRead : giverRead;
      FUZZ_CHECK(own.Ok() && EvaluateDepex(own.depex, hooks.installed));
      if (index == 1) installed.push_back(given);
      return EFI_SUCCESS;
    };
    hooks.scheduled = [](const EFI_GUID&) { return true; };
    installed.reserve(2);
  }

  std::vector<DriverFile> files;  // the expression under test on the first, TRUE END on the second
  DepexRead giverRead;
  const DepexRead* subjectRead = nullptr;  // the input's bytes as read by the target
  EFI_GUID given{};                        // what the second file installs when it starts
  std::vector<EFI_GUID> installed;
  DispatchHooks hooks;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  std::span<const std::uint8_t> bytes(data, size);
  DepexRead read = ReadDepex(bytes);
  if (!read.Ok()) {
    FUZZ_CHECK(read.errorOffset <= size);
  } else {
    FUZZ_CHECK(std::ranges::equal(EncodeDepex(read.depex.program), bytes));
    auto none = [](const EFI_GUID&) { return false; };
    auto all = [](const EFI_GUID&) { return true; };
    FUZZ_CHECK(MissingProtocols(read.depex, all).empty());
    (void)EvaluateDepex(read.depex, none);
    (void)EvaluateDepex(read.depex, all);
  }

  // The expression on file 1; file 2 installs the GUID of its first PUSH, if any.
  world.given = EFI_GUID{};
  if (size >= 17) std::memcpy(&world.given, data + 1, sizeof world.given);
  world.installed.clear();
  world.subjectRead = &read;
  world.files[0].depex->assign(data, data + size);
  DispatchResult result = Dispatch(world.files, world.hooks);
  FUZZ_CHECK(result.files.size() == 2 && result.order.size() <= 2);
  FUZZ_CHECK(read.Ok() || result.files[0].state == DispatchState::Malformed);
  for (std::size_t i : result.order) FUZZ_CHECK(result.files[i].state == DispatchState::Started);

  // The text the dispatcher reports for the bytes: the fault named exactly when there is one.
  const std::string& text = result.files[0].depexText;
  if (!read.Ok()) {
    FUZZ_CHECK(text.find("(malformed: ") != std::string::npos);
  } else {
    FUZZ_CHECK(text.find("malformed") == std::string::npos && !text.empty());
  }
  return 0;
}
