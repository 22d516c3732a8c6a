from kelvor_build.quorvan import _cli

_cli(prog_name="python -m kelvor_build")
