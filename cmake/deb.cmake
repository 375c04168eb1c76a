# Debian packages with CPack (make deb): qz-tools (machineinfo, qz and their
# pages), libqz1 (the shared library) and libqz-dev (headers, the static
# library, the .so link, CMake and pkg-config files). Configured in a shared
# build; the static library beside it is built from the same objects.
add_library(qz_static STATIC
  $<TARGET_OBJECTS:qz_record> $<TARGET_OBJECTS:qz_identity> $<TARGET_OBJECTS:qz_filewrite>
  $<TARGET_OBJECTS:qz_digest> $<TARGET_OBJECTS:qz_aria> $<TARGET_OBJECTS:qz_rsa>)
set_target_properties(qz_static PROPERTIES OUTPUT_NAME qz)
install(TARGETS qz_static ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)

# Each package's copyright and changelog, as Debian policy asks.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/changelog)
foreach(component tools lib dev)
  set(package_tools qz-tools)
  set(package_lib libqz${PROJECT_VERSION_MAJOR})
  set(package_dev libqz-dev)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package_${component}} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qz)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "qz developers <qz-developers@qz.invalid>")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools lib dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qz-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "machine information records and the qz command
 machineinfo writes this machine's 132-byte information record (the hardware
 address of eth0) to MachineInfo.dat. qz gives the shell the qz library:
 machine identifiers, MD5 digests in md5sum's format, ARIA-256 encryption
 under a text key, and RSA key records with PKCS#1 v1.5 encryption.")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libqz${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${PROJECT_BINARY_DIR}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_LIB_DESCRIPTION "machine identity, MD5, ARIA and RSA helpers (shared library)
 libqz gathers a machine information record from eth0 and derives its machine
 identifier (MD5), and offers MD5, the ARIA block cipher with whole-buffer
 ARIA-256 under a text key, and RSA-1024 key records over OpenSSL.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqz-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "libqz${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}), libssl-dev (>= 3.0)")
set(CPACK_COMPONENT_DEV_DESCRIPTION "machine identity, MD5, ARIA and RSA helpers (development files)
 Headers under qz/, the static library, the link to the shared library, and the
 CMake (find_package(qz)) and pkg-config (qz) files for building with libqz.")

include(CPack)
