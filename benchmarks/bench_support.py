"""Measuring helpers shared by the benchmark scripts."""


def vm_hwm_bytes(pid="self"):
    """Peak resident memory of a process (VmHWM). Unlike ru_maxrss it is not
    inherited across exec, so a child's figure is its own."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0
