"""Build glue for pip: the extension modules come from the project's own CMake
build, written straight into the tree that setuptools packs."""
import os
import subprocess
import sys

from setuptools import Distribution, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeBuild(build_ext):
    """Configures and builds the CMake project with the modules' output root set
    to the build tree (the source tree itself for --inplace)."""

    def run(self):
        out = ROOT if self.inplace else os.path.abspath(self.build_lib)
        work = os.path.abspath(self.build_temp)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        stage = "use" if self._profile(work, jobs) else ""
        subprocess.check_call(["cmake", "-S", ROOT, "-B", work, "-G", "Ninja", f"-DPYTHON={sys.executable}",
                               f"-DTVK_OUTPUT_ROOT={out}", "-DTVK_TEST_MODULES=OFF", f"-DTVK_PGO={stage}"])
        subprocess.check_call(["cmake", "--build", work, "-j", jobs])
        self._outputs = [os.path.join(d, f) for d, _, files in os.walk(os.path.join(out, "tarvok"))
                         for f in files if f.endswith(".so")]

    def _profile(self, work, jobs):
        """The profile-guided build's first stage, as make build runs it
        (bench/benchkit/pgo_stage.sh): its counts land beside the objects of
        `work`. False when it cannot run here (the training needs numpy and
        astor in the build environment): the modules are then built without
        a profile, the same but slower."""
        try:
            subprocess.check_call([os.path.join(ROOT, "bench", "benchkit", "pgo_stage.sh"), sys.executable,
                                   work + "-pgo", work, jobs])
        except (subprocess.CalledProcessError, OSError) as e:
            print(f"profile-guided stage skipped ({e}): building without a profile", file=sys.stderr)
            return False
        return True

    def get_outputs(self):
        return getattr(self, "_outputs", [])


class BinaryDistribution(Distribution):
    """The package holds extension modules, so the wheel is platform-specific."""

    def has_ext_modules(self):
        return True


setup(distclass=BinaryDistribution, cmdclass={"build_ext": CMakeBuild},
      options={"build": {"build_base": "build-pip"}})
