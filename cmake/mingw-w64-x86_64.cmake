# Cross build of the tools for 64-bit Windows with Debian's mingw-w64
# toolchain. The posix thread model gives std::thread (winpthreads, linked
# statically). libcrypto, libdivsufsort, the xxhash header and zlib with its
# minizip come from scripts/build-deps.sh x86_64-w64-mingw32 openssl
# divsufsort xxhash zlib, cached in the dependency cache
# (cmake/deps-cache.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PATCHER_MINGW_TRIPLET x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${PATCHER_MINGW_TRIPLET}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${PATCHER_MINGW_TRIPLET}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${PATCHER_MINGW_TRIPLET}-windres REQUIRED)

include(${CMAKE_CURRENT_LIST_DIR}/deps-cache.cmake)
set(_patcher_deps "${PATCHER_DEPS_CACHE_DIR}")
set(_patcher_dep_roots)
# libdivsufsort's build sorts with OpenMP (its cache entry says so).
foreach(_package openssl divsufsort-openmp xxhash zlib)
  set(_root "${_patcher_deps}/${_package}-${PATCHER_MINGW_TRIPLET}")
  if(NOT EXISTS "${_root}/.complete")
    message(FATAL_ERROR "No cross-built ${_package} in ${_root}: run "
            "scripts/build-deps.sh ${PATCHER_MINGW_TRIPLET} openssl "
            "divsufsort xxhash zlib first.")
  endif()
  list(APPEND _patcher_dep_roots "${_root}")
endforeach()
set(OPENSSL_ROOT_DIR "${_patcher_deps}/openssl-${PATCHER_MINGW_TRIPLET}"
    CACHE PATH "libcrypto cross-built for ${PATCHER_MINGW_TRIPLET}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
# Where the release packages take the third-party license texts from.
set(PATCHER_THIRD_PARTY_ROOTS "${_patcher_dep_roots}"
    CACHE INTERNAL "cross-built third-party libraries")

set(CMAKE_FIND_ROOT_PATH /usr/${PATCHER_MINGW_TRIPLET} ${_patcher_dep_roots})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
