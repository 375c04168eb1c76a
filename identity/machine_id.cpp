// The machine identifier: MD5 of the whole machine information record.
#include <qz/digest.h>
#include <qz/identity.h>

#include <cstring>

char* QZ_GetMachineID(const _MachineInfo* info, char* buf, int* len) {
  if (buf == nullptr || info == nullptr || len == nullptr) return nullptr;
  if (*len <= 32) return nullptr;
  const std::string id = DoMD5(reinterpret_cast<const unsigned char*>(info), sizeof *info);
  std::memcpy(buf, id.data(), 32);
  buf[32] = '\0';
  *len = 32;
  return buf;
}

char* QZ_GetCurrentMachineID() {
  static char MachineID[33];
  std::memset(MachineID, 0, sizeof MachineID);
  _MachineInfo info;
  QZ_GetMachineInfo(&info);  // on failure the record is all zero, and that counts
  int capacity = sizeof MachineID;
  return QZ_GetMachineID(&info, MachineID, &capacity);
}
