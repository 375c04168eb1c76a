# Big-endian s390x Linux, cross-built; see cross.cmake.
set(QZ_DEB_ARCH s390x)
set(QZ_TRIPLE s390x-linux-gnu)
set(QZ_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
