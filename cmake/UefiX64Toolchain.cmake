# UEFI x64: clang for the MSVC x64 ABI, objects linked into PE32+ images by lld-link.
# Each image target sets its own /subsystem, /entry and the ".efi" suffix.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

find_program(UEFI_CLANG_CXX NAMES clang++-14 clang++ REQUIRED)
find_program(UEFI_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
set(CMAKE_CXX_COMPILER ${UEFI_CLANG_CXX})
set(CMAKE_CXX_COMPILER_TARGET x86_64-unknown-windows-msvc)
set(CMAKE_LINKER ${UEFI_LLD_LINK})
# The compiler check cannot link without a UEFI entry point.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_CXX_OUTPUT_EXTENSION .obj)
# Images are named .efi (each target sets SUFFIX; the Generic platform resets the default).
# No C runtime, no default libraries, no imports: the image reaches the firmware through the
# system table only.
set(CMAKE_CXX_FLAGS_INIT "-fno-stack-protector -mno-red-zone -mno-stack-arg-probe -nostdlibinc -fno-ms-extensions")
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_LINKER> /nologo /nodefaultlib /machine:x64 /dynamicbase /opt:ref <LINK_FLAGS> <OBJECTS> /out:<TARGET>")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
