"""The upload protocol as the tests speak it, independently of the package:
the built-in key, the routes, and tokens sealed and opened with PyCryptodome."""

import base64
import json

from Crypto.Cipher import AES

DEFAULT_KEY = b"Xq7Rb2LmWv9TzK4pHs1NcYe8UfJa3GdQ"
CHUNK_ROUTE = "/kelvor_build/fastapi/chunk"
MERGE_ROUTE = "/kelvor_build/fastapi/merge"
BUILD_ROUTE = "/kelvor_build/fastapi/build"


def seal(payload, key=DEFAULT_KEY) -> str:
    """A payload token: base64(nonce | tag | AES-GCM ciphertext). `payload` is
    JSON-serialised unless it is already bytes."""
    plaintext = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
    cipher = AES.new(key, AES.MODE_GCM)
    ciphertext, tag = cipher.encrypt_and_digest(plaintext)
    return base64.b64encode(cipher.nonce + tag + ciphertext).decode()


def open_token(token, key=DEFAULT_KEY) -> bytes:
    """The plaintext bytes of a payload token."""
    raw = base64.b64decode(token)
    cipher = AES.new(key, AES.MODE_GCM, nonce=raw[:16])
    return cipher.decrypt_and_verify(raw[32:], raw[16:32])


def envelope(payload, key=DEFAULT_KEY) -> bytes:
    """A request body: {"data": token}."""
    return json.dumps({"data": seal(payload, key)}).encode()


def read_head(sock) -> bytes:
    """What a server sends up to the end of its answer's headers (or until it closes)."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(4096)
        if not piece:
            break
        data += piece
    return data
