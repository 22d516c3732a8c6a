"""Small file trees for tests, written from a {relative path: content} table."""

import os
from pathlib import Path


def write_tree(root, files):
    """Creates `files` below `root` and returns `root` as a Path. Contents are
    text (written as UTF-8) or bytes; paths may be bytes, for names that are
    not valid UTF-8."""
    for rel, content in files.items():
        path = os.path.join(os.fsencode(root), os.fsencode(rel))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content.encode("utf-8") if isinstance(content, str) else content)
    return Path(root)


def read_tree(root):
    """{relative path: bytes} of every file below `root`: what a tree holds, for comparing two."""
    out = {}
    for dirpath, _, names in os.walk(root):
        for n in names:
            p = os.path.join(dirpath, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = f.read()
    return out
