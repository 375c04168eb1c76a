import datetime
from typing import Any, Dict, List, Literal, Mapping, Optional, Tuple, TypedDict, Union

__version__: str

# Any bytes-like object: read in place through the buffer protocol.
Buffer = Union[bytes, bytearray, memoryview]

# A key text or a key record: str (as UTF-8) or bytes-like.
_Key = Union[str, Buffer]

def machine_id(record: Buffer) -> str: ...
def machine_id_of_mac(addr: Union[str, bytes]) -> str: ...
# Fixed to eth0, as machineinfo: without it (or with an all-zero address), the
# all-zero record's identifier, with a RuntimeWarning.
def current_machine_id() -> str: ...
def machine_info() -> bytes: ...
# No interface to take the record from (or the one named unreadable):
# NoInterfaceError, from machine_record, licence_check and activate alike.
class NoInterfaceError(OSError, ValueError): ...

def machine_record(interface: Optional[str] = None) -> bytes: ...

class Interface(TypedDict):
    name: str
    address: str
    permanent_address: Optional[str]
    device: bool
    removable: bool
    link_type: int
    locally_administered: bool
    up: bool
    machine_id: str
    chosen: bool

def interfaces() -> List[Interface]: ...
def app_id(app: str, machine_id: Optional[str] = None) -> str: ...

class Environment(TypedDict):
    container: Optional[str]
    vm: Optional[str]

def environment() -> Environment: ...
def md5(data: Buffer) -> str: ...

class MD5:
    name: str
    digest_size: int
    block_size: int
    def __init__(self, data: Optional[Buffer] = None) -> None: ...
    def update(self, data: Buffer) -> None: ...
    def digest(self) -> bytes: ...
    def hexdigest(self) -> str: ...
    def copy(self) -> "MD5": ...

def aria_encrypt(key_text: _Key, data: Buffer) -> bytes: ...
def aria_decrypt(key_text: _Key, data: Buffer) -> bytes: ...
def rsa_generate() -> Tuple[str, str]: ...
def rsa_encrypt(public_record: _Key, data: Buffer) -> bytes: ...
def rsa_decrypt(private_record: _Key, data: Buffer) -> bytes: ...
def rsa_import(data: Buffer) -> str: ...
def rsa_export(record: _Key, *, form: Literal["pem", "der"] = "pem", public: bool = False) -> bytes: ...
def rsa_sign(private_record: _Key, data: Buffer) -> bytes: ...
def rsa_verify(public_record: _Key, data: Buffer, signature: Buffer) -> bool: ...

# Seconds since 1970 within 64 bits, or a datetime that knows its time zone
# (anything else is a ValueError).
_Time = Union[int, datetime.datetime]
# A key record's text or PEM as str, or PEM, DER or a record's text as bytes.
_LicenceKey = Union[str, Buffer]

class LicenceError(ValueError):
    # The failed check's name: "Malformed", "UnsupportedAlgorithm",
    # "BadSignature", "WrongMachine", "Expired", "NotYetValid", "WrongAudience"
    # or "WrongIssuer".
    verdict: str

def licence_issue(
    private_key: _LicenceKey,
    subject: str,
    *,
    expires: Optional[_Time] = None,
    not_before: Optional[_Time] = None,
    issuer: Optional[str] = None,
    audience: Optional[str] = None,
    claims: Optional[Mapping[str, str]] = None,
    kid: bool = False,
) -> str: ...
# now=None checks at the current time; audience=None refuses a token that
# carries aud; an empty audience or issuer is a ValueError.
# token may end with one newline (LF or CRLF), as the files qz writes do.
def licence_check(
    token: str,
    public_key: Union[_LicenceKey, Mapping[str, Any]],
    *,
    subject: Optional[str] = None,
    audience: Optional[str] = None,
    issuer: Optional[str] = None,
    leeway: int = 0,
    now: Optional[_Time] = None,
    interface: Optional[str] = None,
    app: Optional[str] = None,
) -> Dict[str, Union[str, int]]: ...
