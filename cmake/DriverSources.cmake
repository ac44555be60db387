# The driver image's sources, include folders, definitions and flags: one list for both builds
# (the host image in the main build, the PE32+ image in the UEFI toolchain's build).
# PCISIM_SOURCE_ROOT: the repository root (both builds set it before including this file).

set(DRIVER_SOURCES
  PlatformPkg/PlatformPciDxe/OptionRomRegistry.cpp
  PlatformPkg/PlatformPciDxe/OptionRomScan.cpp
  PlatformPkg/PlatformPciDxe/PciPlatformServices.cpp
  PlatformPkg/PlatformPciDxe/PlatformPciDriverEntry.cpp
  PlatformPkg/PlatformPciDxe/PlatformPciNullProtocol.cpp
  PlatformPkg/PlatformPciDxe/SubsystemIds.cpp
  boot_script/BootScriptEntries.cpp
  boot_script/BootScriptLockPoints.cpp
  boot_script/BootScriptRecorderStartup.cpp
  vault/VaultClient.cpp
  amd_s3_save/AmdS3CloseTable.cpp
  amd_s3_save/AmdS3SaveStartup.cpp
  diagnostics/HaltWithCode.cpp
  diagnostics/LogMessage.cpp
  diagnostics/PmTimerDelay.cpp
  firmware/src/ImageEntryPoint.cpp
  firmware/src/Lookups.cpp
  firmware/src/MemoryRoutines.cpp
  firmware/src/ReadyToLockNotify.cpp)
# The driver's headers, for the list check (both builds find them through DRIVER_INCLUDE_DIRS).
set(DRIVER_HEADERS
  PlatformPkg/PlatformPciDxe/OptionRomScan.h
  PlatformPkg/PlatformPciDxe/PciExpansionRom.h
  PlatformPkg/PlatformPciDxe/PlatformPciDxe.h
  PlatformPkg/PlatformPciDxe/SubsystemIds.h
  boot_script/BootScriptFormat.h
  boot_script/BootScriptRecorder.h
  vault/VaultClient.h
  vault/VaultMessages.h
  amd_s3_save/AmdS3SaveFormats.h
  amd_s3_save/AmdS3SaveLib.h
  diagnostics/Diagnostics.h)
# The x86 seam: a call table in the host image, the real instructions in the PE32+ image.
set(DRIVER_HOST_SEAM_SOURCES firmware/host/X86AccessHost.cpp)
set(DRIVER_PE_SEAM_SOURCES firmware/pe/CompilerSupport.cpp firmware/pe/X86AccessPe.cpp)

list(TRANSFORM DRIVER_SOURCES PREPEND ${PCISIM_SOURCE_ROOT}/)
list(TRANSFORM DRIVER_HEADERS PREPEND ${PCISIM_SOURCE_ROOT}/)
list(TRANSFORM DRIVER_HOST_SEAM_SOURCES PREPEND ${PCISIM_SOURCE_ROOT}/)
list(TRANSFORM DRIVER_PE_SEAM_SOURCES PREPEND ${PCISIM_SOURCE_ROOT}/)

set(DRIVER_INCLUDE_DIRS firmware/include PlatformPkg/PlatformPciDxe boot_script vault amd_s3_save diagnostics)
list(TRANSFORM DRIVER_INCLUDE_DIRS PREPEND ${PCISIM_SOURCE_ROOT}/)
# BOARD_SUBSYSTEM_VENDOR_ID: the main build's cache entry, handed to the PE build.
set(DRIVER_DEFINES BOARD_SUBSYSTEM_VENDOR_ID=${BOARD_SUBSYSTEM_VENDOR_ID})
# Freestanding C++20 in both builds; warnings are errors in both.
set(DRIVER_FLAGS -ffreestanding -fno-exceptions -fno-rtti -nostdinc++ -fno-threadsafe-statics
    -Wall -Wextra -Werror)
