"""kelvor_build: compile a Python package module by module with Cython,
pack platform wheels, publish them, locally or through a build server."""
