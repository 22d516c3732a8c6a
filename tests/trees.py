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
