include(CMakePackageConfigHelpers)

install(TARGETS qz EXPORT qzTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS machineinfo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/machineinfo.1 ${PROJECT_SOURCE_DIR}/man/qz.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qz DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(QZ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qz)
install(EXPORT qzTargets NAMESPACE qz:: DESTINATION ${QZ_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qzConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qzConfig.cmake INSTALL_DESTINATION ${QZ_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qzConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qzConfig.cmake ${PROJECT_BINARY_DIR}/qzConfigVersion.cmake
  DESTINATION ${QZ_CMAKE_DIR})

# A static libqz needs libcrypto at the consumer's link; a shared one carries it.
if(BUILD_SHARED_LIBS)
  set(QZ_PC_LIBS "-L\${libdir} -lqz")
  set(QZ_PC_LIBS_PRIVATE "-lcrypto")
else()
  set(QZ_PC_LIBS "-L\${libdir} -lqz -lcrypto")
  set(QZ_PC_LIBS_PRIVATE "")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/qz.pc.in ${PROJECT_BINARY_DIR}/qz.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qz.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
