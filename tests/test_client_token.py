"""Payload tokens written by sarvick._encrypt, checked with PyCryptodome."""

import base64
import json

import pytest

from kelvor_build.sarvick import _encrypt
from upload_server import DEFAULT_KEY, open_token, seal

OTHER_KEY = bytes(range(32))


@pytest.mark.parametrize(
    "data",
    [
        pytest.param({}, id="empty"),
        pytest.param({"name": "中文模块", "note": "ünï"}, id="chinese"),
        pytest.param({1: "a", 2.5: "b", True: None}, id="non-string-keys"),
        pytest.param({"nested": {"list": [1, 2.5, None, True]}, "z": "a\"b\\c\n\x01\x7f"}, id="nested-escapes"),
        pytest.param({"emoji": "😀", "lone": "\udcff"}, id="surrogates"),
    ],
)
def test_plaintext_is_json_dumps(data):
    token = _encrypt(data)
    assert open_token(token) == json.dumps(data).encode()
    assert len(token) == 4 * -(-(32 + len(json.dumps(data))) // 3)


def test_empty_dict_seals_to_34_bytes():
    token = _encrypt({})
    assert len(token) == 48 and token.endswith("==")
    assert len(base64.b64decode(token)) == 34


def test_fresh_nonce_each_time():
    a, b = _encrypt({"x": 1}), _encrypt({"x": 1})
    assert a != b
    assert open_token(a) == open_token(b)


def test_explicit_key():
    token = _encrypt({"x": 1}, key=OTHER_KEY)
    assert open_token(token, OTHER_KEY) == b'{"x": 1}'
    with pytest.raises(ValueError):
        open_token(token, DEFAULT_KEY)


@pytest.mark.parametrize("where", [0, 15, 16, 31, 32, 40], ids=["nonce0", "nonce15", "tag0", "tag15", "ct0", "ct8"])
def test_any_flipped_bit_fails_verification(where):
    raw = bytearray(base64.b64decode(_encrypt({"payload": "some text"})))
    raw[where] ^= 0x01
    with pytest.raises(ValueError):
        open_token(base64.b64encode(bytes(raw)).decode())


@pytest.mark.parametrize(
    "args, message",
    [
        pytest.param(([1, 2],), "argument 'data' must be dict, not list", id="list"),
        pytest.param((None,), "argument 'data' must be dict, not NoneType", id="none"),
        pytest.param((type("D", (dict,), {})(),), "argument 'data' must be dict, not D", id="dict-subclass"),
        pytest.param(({}, "k" * 32), "argument 'key' must be bytes, not str", id="key-str"),
    ],
)
def test_wrong_argument_types(args, message):
    with pytest.raises(TypeError, match=message):
        _encrypt(*args)


@pytest.mark.parametrize("data", [{"b": b"x"}, {"s": {1, 2}}, {"o": object()}], ids=["bytes", "set", "object"])
def test_unserialisable_value_is_json_type_error(data):
    with pytest.raises(TypeError, match="is not JSON serializable"):
        _encrypt(data)


@pytest.mark.parametrize("size", [0, 15, 33])
def test_bad_key_length(size):
    with pytest.raises(ValueError):
        _encrypt({}, key=b"k" * size)


@pytest.mark.parametrize("size", [16, 24])
def test_shorter_aes_keys(size):
    key = b"k" * size
    assert open_token(_encrypt({"a": 1}, key), key) == b'{"a": 1}'


def test_tokens_sealed_elsewhere_open_natively():
    from kelvor_build import pondrel

    assert pondrel._decrypt(seal(json.dumps({"名": [1, 2]}).encode())) == {"名": [1, 2]}
    assert pondrel._decrypt(_encrypt({"k": "v"})) == {"k": "v"}
    with pytest.raises(ValueError):
        pondrel._decrypt(seal(b"{}", OTHER_KEY))


def _junked(token, where, junk):
    """The token with `junk` inserted before each position in `where` (from the end when negative)."""
    for pos in sorted((p % len(token) for p in where), reverse=True):
        token = token[:pos] + junk + token[pos:]
    return token


@pytest.mark.parametrize(
    "mangle",
    [
        pytest.param(lambda t: _junked(t, [1, 5, 9, 100, -3], "\n"), id="newlines"),
        pytest.param(lambda t: _junked(t, [0, 2, 3, 50, 51, 52], "!*"), id="outside-alphabet"),
        pytest.param(lambda t: t + "==garbage!", id="data-after-padding"),
        pytest.param(lambda t: _junked(t, [4, 8, 12, 16], " "), id="at-quad-edges"),
    ],
)
def test_opener_decodes_base64_leniently_like_python(mangle):
    # The server opens tokens with Python's b64decode rules: characters outside the
    # alphabet are skipped and a complete padding ends the input.
    from kelvor_build import pondrel

    data = {"payload": "x" * 98}  # 145 sealed bytes: the token ends in "=="
    token = mangle(_encrypt(data))
    assert json.loads(open_token(token)) == data  # Python reads it so
    assert pondrel._decrypt(token) == data
