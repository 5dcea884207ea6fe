# Installation and release packages. Each build installs what it makes
# (cmake --install); CPack turns that into the releases:
#   windows-tools build: patcher-VERSION-windows-x64.zip, everything in one
#     folder: patchmaker.exe, patchmaker-gui.exe, the 32-bit patcher.exe of
#     the windows build (PATCHER_STUB_BUILD_DIR), README.txt and the licence
#     texts.
#   native build: patcher_VERSION_amd64.deb: bin/patchmaker, the Windows and
#     the native patcher in share/patcher, the man page and the copyright
#     (with libdivsufsort's when patchmaker links it statically).
set(PATCHER_STUB_BUILD_DIR "${PROJECT_SOURCE_DIR}/build/windows" CACHE PATH
    "The windows preset's build, whose patcher.exe the packages carry")
set(PATCHER_WINDOWS_STUB "${PATCHER_STUB_BUILD_DIR}/patcher.exe" CACHE FILEPATH
    "The Windows patcher the native build installs as the default stub")

set(CPACK_PACKAGE_NAME patcher)
set(CPACK_PACKAGE_VENDOR "The patcher developers")
set(CPACK_PACKAGE_CONTACT "The patcher developers <patcher@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "makes self-applying patches for Windows users")
set(CPACK_PACKAGE_DESCRIPTION
    "patchmaker diffs an old and a new version of a file into a patch: a\n\
small Windows program that rewrites the old file in place into the new one\n\
when the file is dropped on it. Files beyond 4 GiB are handled.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_THREADS 2)

if(WIN32)
  if(TARGET patcher)
    install(TARGETS patcher RUNTIME DESTINATION .)
  endif()
  if(TARGET patchmaker)
    # The window finds patcher.exe beside itself, as patchmaker.exe does.
    install(TARGETS patchmaker patchmaker-gui RUNTIME DESTINATION .)
    install(FILES resources/README-windows.txt DESTINATION . RENAME README.txt)
    install(FILES LICENSE DESTINATION licenses RENAME patcher.txt)
    # The libraries linked in, each with the licence of its source package.
    foreach(root IN LISTS PATCHER_THIRD_PARTY_ROOTS)
      get_filename_component(name "${root}" NAME)
      string(REGEX REPLACE "-[^-]+-w64-mingw32$" "" name "${name}")
      set(shown_openssl OpenSSL)
      set(shown_divsufsort-openmp libdivsufsort)
      set(shown_xxhash xxHash)
      # zlib with its minizip, which writes the window's zips.
      set(shown_zlib zlib)
      install(FILES "${root}/LICENSE.txt" DESTINATION licenses
              RENAME "${shown_${name}}.txt")
    endforeach()
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME
        "patcher-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR}")
    string(REPLACE "x86_64" "x64" CPACK_PACKAGE_FILE_NAME
           "${CPACK_PACKAGE_FILE_NAME}")
    set(CPACK_INSTALL_CMAKE_PROJECTS
        "${CMAKE_BINARY_DIR};patcher;ALL;/"
        "${PATCHER_STUB_BUILD_DIR};patcher;ALL;/")
    include(CPack)
  endif()
  return()
endif()

if(NOT TARGET patchmaker OR NOT TARGET patcher)
  return()
endif()
include(GNUInstallDirs)
install(TARGETS patchmaker RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS patcher RUNTIME DESTINATION ${CMAKE_INSTALL_DATADIR}/patcher)
# The default stub, from the windows build; without that build the install
# goes on without it and patchmaker asks for --stub.
install(FILES "${PATCHER_WINDOWS_STUB}"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/patcher
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
        OPTIONAL)
find_program(GZIP_PROGRAM gzip REQUIRED)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/patchmaker.1.gz
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${PROJECT_SOURCE_DIR}/resources/patchmaker.1
          > ${CMAKE_BINARY_DIR}/patchmaker.1.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/resources/patchmaker.1
  VERBATIM)
add_custom_target(manpage ALL DEPENDS ${CMAKE_BINARY_DIR}/patchmaker.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/patchmaker.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# A patchmaker that holds libdivsufsort (its parallel build, linked
# statically) says so; otherwise the package depends on Debian's.
set(deb_copyright "${PROJECT_SOURCE_DIR}/resources/debian-copyright")
if(PATCHER_DIVSUFSORT_STATIC)
  file(READ "${deb_copyright}" copyright)
  file(READ "${PROJECT_SOURCE_DIR}/resources/debian-copyright-divsufsort"
       divsufsort_copyright)
  set(deb_copyright "${CMAKE_BINARY_DIR}/debian-copyright")
  file(WRITE "${deb_copyright}" "${copyright}${divsufsort_copyright}")
endif()
install(FILES "${deb_copyright}"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/patcher RENAME copyright)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies are the Debian packages of the libraries the binaries link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
