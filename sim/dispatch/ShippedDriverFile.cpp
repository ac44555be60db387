/*
 * Describes the shipped PCI driver as a file: expression, image, interface name and version,
 * wrapped by the builder into stand-alone form.
 */
#include "sim/dispatch/ShippedDriverFile.h"

#include "Protocol/Pcd.h"
#include "Protocol/TokenPcd.h"
#include "sim/dispatch/DriverFile.h"

namespace sim::dispatch {

std::vector<DepexInstruction> PlatformPciDxeDepex() {
  // Postfix order: both pushes come before the AND that joins them, so with just one of the two
  // protocols installed the expression is false.
  return {{DepexOp::Push, gEfiPcdProtocolGuid},
          {DepexOp::Push, gTokenPcdProtocolGuid},
          {DepexOp::And, {}},
          {DepexOp::End, {}}};
}

fv::FileSpec PlatformPciDxeFileSpec(std::span<const std::uint8_t> peImage) {
  fv::FileSpec spec;
  spec.name = kPlatformPciDxeFileGuid;
  spec.type = kFileTypeDriver;
  spec.sections.push_back(DepexSection(EncodeDepex(PlatformPciDxeDepex())));
  spec.sections.push_back(Pe32Section(peImage));
  spec.sections.push_back(fv::UserInterfaceSection(kPlatformPciDxeUiName));
  spec.sections.push_back(fv::VersionSection(kPlatformPciDxeBuildNumber, kPlatformPciDxeVersion));
  return spec;
}

std::vector<std::uint8_t> BuildPlatformPciDxeFile(std::span<const std::uint8_t> peImage) {
  return BuildFfsFile(PlatformPciDxeFileSpec(peImage));
}

}  // namespace sim::dispatch
