// Machine identity: the 132-byte machine information record, its gathering from
// the network interface "eth0" (or from one named), and the machine identifier.
// The interfaces, the rule for machines without eth0 and per-product
// identifiers are in <qz/machine.h>.
#pragma once

#include <cstddef>

#include <qz/export.h>

// The record is an external format: these bytes, reserved ones included, are the
// content of "MachineInfo.dat" and the input of the machine identifier. Its name,
// reserved in C++ for the implementation, is the one its users already know.
struct _MachineInfo {           // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
  unsigned char Reserved1[66];  // always zero
  unsigned char MacAddress[6];  // hardware address of "eth0", first octet first
  unsigned char Reserved2[60];  // always zero
};
static_assert(sizeof(_MachineInfo) == 132, "the record is exactly 132 bytes");
static_assert(offsetof(_MachineInfo, Reserved1) == 0, "Reserved1 starts the record");
static_assert(offsetof(_MachineInfo, MacAddress) == 66, "the address lies at 66..71");
static_assert(offsetof(_MachineInfo, Reserved2) == 72, "Reserved2 lies at 72..131");

// Zeroes *info, then reads the hardware address of "eth0" into MacAddress.
// Returns false, with all 132 bytes zero, when the address cannot be read or
// info is null. Opens and closes one socket; keeps no state.
QZ_API bool QZ_GetMachineInfo(_MachineInfo* info);

// The same from the interface named (SIOCGIFHWADDR): false, with all 132 bytes
// zero, also when the name is null, empty or longer than 15 bytes.
QZ_API bool QZ_GetMachineInfoOf(const char* interfaceName, _MachineInfo* info);

// Writes the identifier of *info (MD5 of its 132 bytes, 32 lowercase hex digits)
// and a NUL to buf, whose capacity *len must be at least 33; sets *len to 32 and
// returns buf. Returns null, touching nothing, when buf, info or len is null or
// the capacity is 32 or less. Bytes of buf past the NUL are left alone.
QZ_API char* QZ_GetMachineID(const _MachineInfo* info, char* buf, int* len);

// Gathers this machine's record and returns its identifier from a static buffer
// that the next call overwrites (not for concurrent use). Never null: without a
// readable "eth0" it is the identifier of the all-zero record.
QZ_API char* QZ_GetCurrentMachineID();
