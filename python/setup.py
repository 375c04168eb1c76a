"""Builds the qz module from the library's own sources, with pybind11 and
setuptools from the system: pip install --no-build-isolation ./python"""
import re
from pathlib import Path

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
VERSION = re.search(r"project\(qz VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)

LIBRARY = [
    "identity/machine_info.cpp",
    "identity/machine_id.cpp",
    "digest/md5.cpp",
    "aria/aria.cpp",
    "aria/aria_buffer.cpp",
    "aria/aria_simd.cpp",
    "aria/aria_tables.cpp",
    "rsa/rsa_codec.cpp",
    "rsa/rsa_ops.cpp",
    "common/key_files.cpp",
]

extension = Pybind11Extension(
    "qz._qz",
    [str(HERE / "src" / "module.cpp")] + [str(ROOT / f) for f in LIBRARY],
    include_dirs=[str(ROOT), str(ROOT / "include")],
    define_macros=[("QZ_VERSION", f'"{VERSION}"'), ("OPENSSL_API_COMPAT", "30000"),
                   ("OPENSSL_NO_DEPRECATED", None)],
    # The MD5 and ARIA rounds are scalar chains: auto-vectorising them only adds
    # shuffles, as in the library's own build.
    extra_compile_args=["-O2", "-fno-tree-vectorize"],
    libraries=["crypto"],
    cxx_std=17,
)

# Build products go under the project's build-python/, not into the source tree.
OUT = ROOT / "build-python" / "setuptools"
OUT.mkdir(parents=True, exist_ok=True)

setup(
    name="qz",
    options={"build": {"build_base": str(OUT)}, "egg_info": {"egg_base": str(OUT)}},
    version=VERSION,
    description="Machine identifiers, MD5, ARIA and RSA key records (libqz)",
    packages=["qz"],
    package_data={"qz": ["py.typed", "_qz.pyi"]},
    ext_modules=[extension],
    python_requires=">=3.9",
    zip_safe=False,
)
