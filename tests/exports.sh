#!/usr/bin/env bash
# A shared libqz has a versioned SONAME and exports its interface and nothing
# else: FileRead and the cipher tables stay inside.
set -euo pipefail
lib=$1
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname =~ ^libqz\.so\.[0-9]+$ ]] || { echo "unexpected SONAME: '$soname'"; exit 1; }
exported=$(nm -D --defined-only -C "$lib" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }')
allowed='^(QZ_GetMachineInfo|QZ_GetMachineInfoOf|QZ_GetMachineID|QZ_GetCurrentMachineID|FileWrite|DoMD5|EncKeySetup|DecKeySetup|Crypt)(\[abi:cxx11\])?\(|^(CMD5::|RsaStuff::|Aria::|qz::)|^(vtable|typeinfo|typeinfo name) for CMD5$'
bad=$(grep -Ev "$allowed" <<<"$exported" || true)
[ -z "$bad" ] || { echo "exported beyond the interface:"; echo "$bad"; exit 1; }
for name in QZ_GetMachineInfo FileWrite DoMD5 'CMD5::MD5Update' 'RsaStuff::PrivateDecrypt' 'Aria::Encrypt' Crypt 'qz::CheckLicence'; do
  grep -q "^$name" <<<"$exported" || { echo "not exported: $name"; exit 1; }
done
echo "SONAME $soname; $(wc -l <<<"$exported") symbols, all of the interface"
