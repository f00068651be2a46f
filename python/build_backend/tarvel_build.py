"""The package's build backend: setuptools' own, taken from the system.

pip builds a package in an isolated environment that sees none of the
system's packages, and fills it from the network. This package needs only
setuptools and wheel, which Debian ships (python3-setuptools,
python3-wheel): when the isolated environment lacks them, the system's
copies are put on the path, so `pip install ./python` works offline.
"""

import importlib.util
import os
import sys

if not (importlib.util.find_spec("setuptools") and importlib.util.find_spec("wheel")):
    for d in (os.path.join(sys.base_prefix, "lib", "python3", "dist-packages"),
              os.path.join(sys.base_prefix, "lib", f"python{sys.version_info[0]}.{sys.version_info[1]}",
                           "site-packages")):
        if os.path.isdir(os.path.join(d, "setuptools")):
            sys.path.append(d)
            break

from setuptools.build_meta import *  # noqa: E402,F401,F403
from setuptools.build_meta import build_editable, build_sdist, build_wheel  # noqa: E402,F401


def get_requires_for_build_wheel(config_settings=None):
    return []  # setuptools would ask pip for wheel, which the path above already holds


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []
