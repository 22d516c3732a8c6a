"""kelvor_build: compile a Python package module by module with Cython,
pack platform wheels, publish them, locally or through a build server."""


def __getattr__(name):
    # The class lives in the extension builder's module; it is imported when
    # first asked for, so that importing the package alone stays light.
    if name == "BuildError":
        from .belmith import BuildError
        return BuildError
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
