"""Builds the qz module from the library's own sources, with pybind11 and
setuptools from the system: pip install --no-build-isolation ./python"""
import platform
import re
from pathlib import Path

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension
from setuptools import setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
VERSION = re.search(r"project\(qz VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)

LIBRARY = [
    "identity/machine_info.cpp",
    "identity/machine_id.cpp",
    "identity/interfaces.cpp",
    "identity/namespace.cpp",
    "identity/environment.cpp",
    "digest/md5.cpp",
    "aria/aria.cpp",
    "aria/aria_buffer.cpp",
    "aria/aria_simd.cpp",
    "aria/aria_portable.cpp",
    "rsa/rsa_codec.cpp",
    "rsa/rsa_ops.cpp",
    "licence/licence.cpp",
    "licence/app_id.cpp",
    "common/key_files.cpp",
]

# The byte-sliced ARIA files, each compiled for its instruction set alone (x86):
# the library runs them only where the processor has it.
ISA_FILES = {
    "aria/aria_sliced_aesni.cpp": ["-mavx2", "-maes"],
    "aria/aria_sliced_vaes.cpp": ["-mavx2", "-maes", "-mvaes"],
    "aria/aria_gfni.cpp": ["-mavx512f", "-mavx512bw", "-mavx512vl", "-mgfni"],
    "aria/aria_gfni_avx2.cpp": ["-mavx2", "-mgfni"],
}
X86 = platform.machine() in ("x86_64", "AMD64", "i386", "i686")

# The sources compile side by side, one a processor (NPY_NUM_BUILD_JOBS sets how many).
ParallelCompile("NPY_NUM_BUILD_JOBS").install()


class BuildExt(build_ext):
    """Compiles the instruction-set files with their own flags, then the rest."""

    def build_extension(self, ext):
        objects = []
        for source, flags in ISA_FILES.items():
            objects += self.compiler.compile(
                [str(ROOT / source)], output_dir=self.build_temp, macros=ext.define_macros,
                include_dirs=ext.include_dirs,
                extra_postargs=["-std=c++17", "-O2", "-fPIC"] + (flags if X86 else []))
        ext.extra_objects = list(ext.extra_objects or []) + objects
        super().build_extension(ext)

extension = Pybind11Extension(
    "qz._qz",
    [str(HERE / "src" / "module.cpp"), str(HERE / "src" / "machine.cpp")]
    + [str(ROOT / f) for f in LIBRARY],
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
    description="Machine identifiers, MD5, ARIA, RSA key records and licences (libqz)",
    packages=["qz"],
    package_data={"qz": ["py.typed", "_qz.pyi"]},
    ext_modules=[extension],
    cmdclass={"build_ext": BuildExt},
    python_requires=">=3.9",
    zip_safe=False,
)
