"""Machine identifiers, MD5, ARIA and RSA key records: the qz library."""
from ._qz import (  # noqa: F401
    MD5,
    __version__,
    aria_decrypt,
    aria_encrypt,
    current_machine_id,
    machine_id,
    machine_id_of_mac,
    machine_info,
    md5,
    rsa_decrypt,
    rsa_encrypt,
    rsa_export,
    rsa_generate,
    rsa_import,
    rsa_sign,
    rsa_verify,
)
