# What `cmake --install` puts under the prefix, the CMake package and pkg-config file that find the
# library there, and the packages CPack makes of it (a .deb on Linux, a .zip on Windows).
include(CMakePackageConfigHelpers)

set(VARNO_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/varnovp)
install(TARGETS varnovp EXPORT varnovpTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/varnovp.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT varnovpTargets NAMESPACE varnovp:: DESTINATION ${VARNO_CMAKEDIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/varnovpConfig.cmake.in
  ${CMAKE_BINARY_DIR}/varnovpConfig.cmake INSTALL_DESTINATION ${VARNO_CMAKEDIR})
# The exports are fixed for a major version; minor versions only add.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/varnovpConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/varnovpConfig.cmake ${CMAKE_BINARY_DIR}/varnovpConfigVersion.cmake
  DESTINATION ${VARNO_CMAKEDIR})

# pkg-config: the prefix is found from the .pc file's own place, so an unpacked package works
# wherever it lies.
string(REGEX REPLACE "[^/]+" ".." VARNO_PC_UP "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(WIN32)
  set(VARNO_PC_LIB VARNOVP)
else()
  set(VARNO_PC_LIB varnovp)
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/varnovp.pc.in ${CMAKE_BINARY_DIR}/varnovp.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/varnovp.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(VARNO_DOCS ${CMAKE_SOURCE_DIR}/README.md)
file(GLOB _pages ${CMAKE_SOURCE_DIR}/docs/*.md)
list(APPEND VARNO_DOCS ${_pages})

if(WIN32)
  # The module-definition file, and an import library for Microsoft's linker made from it; the
  # MinGW import library (libVARNOVP.dll.a) comes with the DLL.
  find_program(VARNO_DLLTOOL NAMES ${VARNO_MINGW_PREFIX}-dlltool dlltool)
  if(NOT VARNO_DLLTOOL)
    message(FATAL_ERROR "dlltool was not found: it makes VARNOVP.lib (binutils-mingw-w64-i686)")
  endif()
  set(_def ${CMAKE_SOURCE_DIR}/src/service/varnovp.def)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/VARNOVP.lib
    COMMAND ${VARNO_DLLTOOL} -d ${_def} -D VARNOVP.DLL -l VARNOVP.lib
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DEPENDS ${_def}
    COMMENT "Making the import library VARNOVP.lib"
    VERBATIM)
  add_custom_target(varnovp_msvc_lib ALL DEPENDS ${CMAKE_BINARY_DIR}/VARNOVP.lib)
  install(FILES ${CMAKE_BINARY_DIR}/VARNOVP.lib ${_def} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # The command beside the DLL it loads.
  install(TARGETS varnovp_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/README-windows.txt DESTINATION . RENAME README.txt)
  install(FILES ${VARNO_DOCS} DESTINATION doc)
else()
  if(TARGET varnovp_cli)
    install(TARGETS varnovp_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  install(FILES ${VARNO_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/c/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/c)
  # The command's manual page (written by docs/ from the built command) and its bash completion.
  if(TARGET varnovp_manpage)
    install(FILES ${CMAKE_BINARY_DIR}/docs/varnovp.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/docs/varnovp.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME varnovp)
endif()

set(CPACK_PACKAGE_NAME varnovp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VENDOR "varnovp")
set(CPACK_PACKAGE_CONTACT "varnovp maintainers")
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
include(CPack)
