"""Build backend for packages whose modules are compiled with Cython.

A package selects it in its pyproject.toml::

    [build-system]
    requires = ["kelvor_build"]
    build-backend = "kelvor_build.backend"

Front ends call these hooks in the project's folder; the work itself (reading
pyproject.toml, compiling, writing the archives) is done natively in
kelvor_build.quorvan.
"""
from kelvor_build import quorvan as _quorvan

# What the compiling children import, beside the backend itself.
_COMPILE_REQUIRES = ["Cython>=3", "setuptools>=68"]


def get_requires_for_build_wheel(config_settings=None):
    return list(_COMPILE_REQUIRES)


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _quorvan._project_metadata(metadata_directory)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _quorvan._project_wheel(wheel_directory)


def build_sdist(sdist_directory, config_settings=None):
    return _quorvan._project_sdist(sdist_directory)
