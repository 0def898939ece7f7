# Cross build for macOS on Linux with Zig's C/C++ compiler (scripts/macos-deps.sh installs it and builds
# the dependencies; scripts/macos-cross.sh drives a whole build).
#
#   VEXA_MACOS_DEPS  the folder macos-deps.sh prints (cache variable or environment)
#   VEXA_MACOS_ARCH  aarch64 or x86_64 (default aarch64)
#   VEXA_MACOS_NO_DEPFILES  ON for one-off build folders (CI): compile without depfiles, which lets zig
#                    reuse its cached objects, so an unchanged tree rebuilds in seconds; Ninja then does
#                    not see header changes, so keep it OFF for incremental work.
set(CMAKE_SYSTEM_NAME Darwin)

if(NOT VEXA_MACOS_DEPS)
  set(VEXA_MACOS_DEPS "$ENV{VEXA_MACOS_DEPS}")
endif()
if(NOT VEXA_MACOS_DEPS OR NOT EXISTS "${VEXA_MACOS_DEPS}/.complete")
  message(FATAL_ERROR "VEXA_MACOS_DEPS must name the folder scripts/macos-deps.sh prints")
endif()
if(NOT VEXA_MACOS_ARCH)
  set(VEXA_MACOS_ARCH "$ENV{VEXA_MACOS_ARCH}")
endif()
if(NOT VEXA_MACOS_ARCH)
  set(VEXA_MACOS_ARCH aarch64)
endif()
if(VEXA_MACOS_ARCH STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
elseif(VEXA_MACOS_ARCH STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
else()
  message(FATAL_ERROR "VEXA_MACOS_ARCH must be aarch64 or x86_64, not ${VEXA_MACOS_ARCH}")
endif()
# try_compile projects see these too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEXA_MACOS_DEPS VEXA_MACOS_ARCH VEXA_MACOS_NO_DEPFILES)

set(_bin "${VEXA_MACOS_DEPS}/bin/${VEXA_MACOS_ARCH}")
set(CMAKE_C_COMPILER "${_bin}-cc")
set(CMAKE_CXX_COMPILER "${_bin}-c++")
set(CMAKE_AR "${_bin}-ar" CACHE FILEPATH "archiver")
set(CMAKE_RANLIB "${_bin}-ranlib" CACHE FILEPATH "ranlib")
# Zig brings its own macOS headers and libraries: no SDK, no -arch flags.
set(CMAKE_OSX_SYSROOT "" CACHE STRING "" FORCE)
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)

set(VEXA_MACOS_PREFIX "${VEXA_MACOS_DEPS}/${VEXA_MACOS_ARCH}")
set(CMAKE_FIND_ROOT_PATH "${VEXA_MACOS_PREFIX}")
set(CMAKE_PREFIX_PATH "${VEXA_MACOS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must see the macOS prefix only (this machine's own re2.pc is for Linux).
set(ENV{PKG_CONFIG_LIBDIR} "${VEXA_MACOS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(OPENSSL_ROOT_DIR "${VEXA_MACOS_PREFIX}")
set(OPENSSL_USE_STATIC_LIBS ON)

# zig's optimised builds carry no stack protector unless asked.
set(CMAKE_C_FLAGS_INIT "-fstack-protector-strong")
set(CMAKE_CXX_FLAGS_INIT "-fstack-protector-strong")
# The system frameworks the programs use, as text stubs (no SDK here).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-F${CMAKE_CURRENT_LIST_DIR}/frameworks")
# Header-only test libraries (GoogleTest, cpp-httplib) for compiling the tests, which are not linked.
set(VEXA_MACOS_TEST_INCLUDE "${VEXA_MACOS_DEPS}/test-include")

if(VEXA_MACOS_NO_DEPFILES)
  set(CMAKE_DEPFILE_FLAGS_C "")
  set(CMAKE_DEPFILE_FLAGS_CXX "")
endif()
