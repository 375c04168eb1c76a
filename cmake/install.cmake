include(CMakePackageConfigHelpers)

# Three components, as Debian would split them: tools (the commands and their
# pages), lib (the shared library) and dev (headers, link and package files).
install(TARGETS qz EXPORT qzTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib)
install(TARGETS machineinfo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
# Debian installs manual pages compressed.
set(QZ_MAN_PAGES ${PROJECT_SOURCE_DIR}/man/machineinfo.1 ${PROJECT_SOURCE_DIR}/man/qz.1)
if(QZ_DEB)
  set(compressed "")
  foreach(page IN LISTS QZ_MAN_PAGES)
    get_filename_component(name ${page} NAME)
    execute_process(COMMAND gzip -9nc ${page} OUTPUT_FILE ${PROJECT_BINARY_DIR}/${name}.gz)
    list(APPEND compressed ${PROJECT_BINARY_DIR}/${name}.gz)
  endforeach()
  set(QZ_MAN_PAGES ${compressed})
endif()
install(FILES ${QZ_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qz DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev)

set(QZ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qz)
install(EXPORT qzTargets NAMESPACE qz:: DESTINATION ${QZ_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qzConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qzConfig.cmake INSTALL_DESTINATION ${QZ_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qzConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qzConfig.cmake ${PROJECT_BINARY_DIR}/qzConfigVersion.cmake
  DESTINATION ${QZ_CMAKE_DIR} COMPONENT dev)

# A static libqz needs libcrypto at the consumer's link; a shared one carries it.
if(BUILD_SHARED_LIBS)
  set(QZ_PC_LIBS "-L\${libdir} -lqz")
  set(QZ_PC_LIBS_PRIVATE "-lcrypto")
else()
  set(QZ_PC_LIBS "-L\${libdir} -lqz -lcrypto")
  set(QZ_PC_LIBS_PRIVATE "")
endif()
# The packages know their prefix (/usr, whose include folder pkg-config leaves
# out of the flags); any other install finds it from where qz.pc lies.
if(QZ_DEB)
  set(QZ_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH QZ_PC_UP /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" QZ_PC_UP "${QZ_PC_UP}")
  set(QZ_PC_PREFIX "\${pcfiledir}/${QZ_PC_UP}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/qz.pc.in ${PROJECT_BINARY_DIR}/qz.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qz.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)

# pkg-config qz-client: the static library, with qz's flags and libcurl's.
if(TARGET qz_client)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/qz-client.pc.in ${PROJECT_BINARY_DIR}/qz-client.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/qz-client.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT dev)
endif()
