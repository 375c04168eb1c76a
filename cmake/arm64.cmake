# arm64 (aarch64) Linux, cross-built; see cross.cmake.
set(QZ_DEB_ARCH arm64)
set(QZ_TRIPLE aarch64-linux-gnu)
set(QZ_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
