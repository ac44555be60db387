/*
 * Recognises and builds the driver file that the platform starts without an image.
 */
#include "sim/dispatch/PlatformDriverFiles.h"

#include <cstring>

#include "sim/dispatch/Depex.h"

namespace sim::dispatch {

bool IsPlatformDriverFile(const DriverFile& file) {
  // A file of this name that does carry an image is not matched.
  return !file.pe32 && std::memcmp(&file.name, &kPlatformPcdDriverFileGuid, sizeof file.name) == 0;
}

std::vector<std::uint8_t> BuildPlatformPcdDriverFile() {
  fv::FileSpec spec;
  spec.name = kPlatformPcdDriverFileGuid;
  spec.type = kFileTypeDriver;
  // TRUE leaves a true result for END, so the file waits for no protocol.
  const DepexInstruction always[] = {{DepexOp::True, {}}, {DepexOp::End, {}}};
  spec.sections.push_back(DepexSection(EncodeDepex(always)));
  spec.sections.push_back(fv::UserInterfaceSection(kPlatformPcdDriverUiName));
  return BuildFfsFile(spec);
}

}  // namespace sim::dispatch
