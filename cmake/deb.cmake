# Debian packages with CPack (make deb): qz-tools (machineinfo, qz and their
# pages), libqz1 (the shared library), libqz-dev (headers, the static library,
# the .so link, CMake and pkg-config files), python3-qz (the Python module,
# linked against libqz1) and, where its libraries are found, qz-server (the
# activation service, its page and its systemd unit). Configured in a shared build for /usr with the
# libraries in the multiarch folder; the static library beside it is built
# from the same objects. packaging/finish-deb.sh completes what CPack cannot
# say (see there).
add_library(qz_static STATIC
  $<TARGET_OBJECTS:qz_record> $<TARGET_OBJECTS:qz_identity> $<TARGET_OBJECTS:qz_filewrite>
  $<TARGET_OBJECTS:qz_digest> $<TARGET_OBJECTS:qz_aria> $<TARGET_OBJECTS:qz_rsa>)
set_target_properties(qz_static PROPERTIES OUTPUT_NAME qz)
install(TARGETS qz_static ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)

# Each package's copyright and changelog, as Debian policy asks.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/changelog)
# python3-qz: the module of python/, built against libqz1 for Debian's Python.
set(PYBIND11_FINDPYTHON ON)
find_package(pybind11 CONFIG REQUIRED)
pybind11_add_module(qz_python MODULE ${PROJECT_SOURCE_DIR}/python/src/module.cpp
  ${PROJECT_SOURCE_DIR}/python/src/machine.cpp ${PROJECT_SOURCE_DIR}/common/key_files.cpp)
set_target_properties(qz_python PROPERTIES OUTPUT_NAME _qz
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/python/qz)
target_compile_definitions(qz_python PRIVATE QZ_VERSION="${PROJECT_VERSION}"
  OPENSSL_API_COMPAT=30000 OPENSSL_NO_DEPRECATED)
target_link_libraries(qz_python PRIVATE qz OpenSSL::Crypto)
set(QZ_PYTHON_DIR lib/python3/dist-packages/qz)
install(TARGETS qz_python LIBRARY DESTINATION ${QZ_PYTHON_DIR} COMPONENT python)
install(FILES ${PROJECT_SOURCE_DIR}/python/qz/__init__.py
  ${PROJECT_SOURCE_DIR}/python/qz/_activation.py ${PROJECT_SOURCE_DIR}/python/qz/_qz.pyi
  ${PROJECT_SOURCE_DIR}/python/qz/py.typed DESTINATION ${QZ_PYTHON_DIR} COMPONENT python)

# qz-server, where its libraries were found, is a package of its own.
set(QZ_DEB_COMPONENTS tools lib dev python)
if(TARGET qz_server)
  list(APPEND QZ_DEB_COMPONENTS server)
endif()
foreach(component IN LISTS QZ_DEB_COMPONENTS)
  set(package_server qz-server)
  set(package_tools qz-tools)
  set(package_lib libqz${PROJECT_VERSION_MAJOR})
  set(package_dev libqz-dev)
  set(package_python python3-qz)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package_${component}} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qz)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "qz developers <qz-developers@qz.invalid>")
# Each package's first description line is its own synopsis: CPack puts this
# summary in front of every description unless it is CPack's own default. CPack
# indents the lines after the synopsis itself, and an empty line separates
# paragraphs.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${QZ_DEB_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Python module links libqz.so.1 from this build; its dependency is named below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qz-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "machine information records and the qz command
machineinfo writes this machine's 132-byte information record, which holds
the hardware address of eth0, to MachineInfo.dat.

qz brings the qz library to the shell for whoever receives such records:
machine identifiers, MD5 digests in md5sum's format, ARIA-256 encryption under
a text key, RSA key records with PKCS#1 v1.5 encryption and signatures, and
licences bound to a machine (RS256 JSON Web Tokens): issued and checked.")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libqz${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${PROJECT_BINARY_DIR}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/triggers)
set(CPACK_COMPONENT_LIB_DESCRIPTION "machine identity, MD5, ARIA, RSA and licence library
libqz gathers a machine information record from eth0 and derives its machine
identifier (MD5), and offers MD5, the ARIA block cipher with whole-buffer
ARIA-256 under a text key, RSA-1024 key records with PKCS#1 v1.5
encryption and signatures over OpenSSL, and licences bound to a machine as
RS256 JSON Web Tokens.

This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqz-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "libqz${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}), libssl-dev (>= 3.0)")
set(CPACK_COMPONENT_DEV_DESCRIPTION "development files for the qz library
libqz offers machine identifiers, MD5, the ARIA block cipher, RSA-1024 key
records over OpenSSL, and machine-bound licences as JSON Web Tokens.

This package holds the headers under qz/, the static library, the link to the
shared library, and the files for CMake (find_package(qz)) and pkg-config (qz).")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-qz)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(QZ_PYTHON_MINOR "${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}")
math(EXPR QZ_PYTHON_NEXT "${Python_VERSION_MINOR} + 1")
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "libqz${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}), \
python3 (>= ${QZ_PYTHON_MINOR}~), python3 (<< ${Python_VERSION_MAJOR}.${QZ_PYTHON_NEXT})")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python 3 module for the qz library
The module qz gives Python the qz library: machine identifiers, MD5 with
hashlib's interface, ARIA-256 under a text key, RSA key records with
PKCS#1 v1.5 encryption and signatures, reading and writing PEM and DER keys,
and licences bound to a machine as RS256 JSON Web Tokens.

It comes with type stubs.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME qz-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
# It links libqz.so.1 from this build, which dpkg-shlibdeps cannot name.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "libqz${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}), adduser")
# The unit and its backup timer enabled and started on install, stopped on
# removal; a backup before an upgrade and on removal; purge removes the
# database and keeps its backups (packaging/server).
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/server/preinst
  ${PROJECT_SOURCE_DIR}/packaging/server/postinst
  ${PROJECT_SOURCE_DIR}/packaging/server/prerm ${PROJECT_SOURCE_DIR}/packaging/server/postrm
  ${PROJECT_SOURCE_DIR}/packaging/server/conffiles)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "online activation service for qz licences
qz-server hands out seats of a licence to machines over HTTP: a customer's
machine sends the licence key and its machine identifier, and gets back an
RS256 licence (a JSON Web Token bound to that machine) that qz, the qz
library and any JWT library check offline. Seats are counted, released after
a lease lapses or on request, and licences can be suspended or revoked. The
products' public keys are served as a JWKS.

It keeps its data in SQLite, or in PostgreSQL for several servers. A systemd
unit, enabled and started on install, runs it as the system account
qz-server with its database in /var/lib/qz-server; /etc/default/qz-server
sets its address, database and options.")

include(CPack)
