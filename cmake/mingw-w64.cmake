# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model),
# against the static dependency prefix that scripts/windows-deps.sh builds.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake ...
# The prefix is $VELMORA_WINDOWS_PREFIX (a cache or environment variable),
# else the one windows-deps.sh last built on this machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

if(NOT VELMORA_WINDOWS_PREFIX)
  if(DEFINED ENV{VELMORA_WINDOWS_PREFIX})
    set(VELMORA_WINDOWS_PREFIX "$ENV{VELMORA_WINDOWS_PREFIX}")
  else()
    set(VELMORA_WINDOWS_PREFIX /var/cache/velmora/windows-deps/current)
  endif()
endif()
set(VELMORA_WINDOWS_PREFIX "${VELMORA_WINDOWS_PREFIX}" CACHE PATH "Static Windows dependency prefix")
# try_compile projects read the toolchain again without the cache.
set(ENV{VELMORA_WINDOWS_PREFIX} "${VELMORA_WINDOWS_PREFIX}")

# Libraries, headers and packages come from the prefix and mingw-w64 only;
# programs (protoc, pkg-config) are the host's.
set(CMAKE_FIND_ROOT_PATH "${VELMORA_WINDOWS_PREFIX}" /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${VELMORA_WINDOWS_PREFIX}/lib/pkgconfig:${VELMORA_WINDOWS_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# No inter-procedural register allocation in C++ (-fipa-ra, on from -O2): with
# it a caller keeps values in call-clobbered registers across a call when its
# own copy of the callee leaves them alone. A template function is emitted in
# every object that uses it as a discardable COMDAT copy, and the PE-COFF
# linker keeps one of them, often one compiled elsewhere (another file, a
# library) that does clobber them. ELF copies are interposable, so GCC never
# trusts them there (Linux is unaffected); its PE-COFF guard (PR target/66655)
# covers only functions declared inline, not the out-of-class template members
# Asio and Beast are made of. It caused the earlier -O2 faults under wine (a
# command answer read as garbage, freed response fields, a hung OBS client).
# The dependency prefix is built with this file too, so its C++ libraries
# (protobuf, RE2, GoogleTest) are compiled the same way.
set(CMAKE_CXX_FLAGS_INIT "-fno-ipa-ra")

# Everything static: an .exe needs no DLL of the toolchain or the libraries.
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)
set(Protobuf_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Tests and build-time runs of our programs go through wine (Debian 12 keeps
# the 64-bit loader in /usr/lib/wine; /usr/bin/wine asks for wine32 first).
find_program(VELMORA_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VELMORA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VELMORA_WINE}")
endif()
