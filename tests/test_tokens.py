"""Payload tokens: sealed by the client (`sarvick._encrypt`), opened by the
server (`pondrel._decrypt`), each checked against PyCryptodome through the
tests' own protocol module."""

import base64
import json

import pytest

from kelvor_build.pondrel import _decrypt
from kelvor_build.sarvick import _encrypt
from protocol import DEFAULT_KEY, open_token, seal

OTHER_KEY = bytes(range(32))


def reference_open(token, key=DEFAULT_KEY):
    return json.loads(open_token(token, key))


# Who seals and who opens: every pairing of the package and PyCryptodome
# that involves the package.
PAIRINGS = [
    pytest.param(_encrypt, reference_open, id="client-to-pycryptodome"),
    pytest.param(seal, _decrypt, id="pycryptodome-to-server"),
    pytest.param(_encrypt, _decrypt, id="client-to-server"),
]

PAYLOADS = [
    pytest.param({}, id="empty"),
    pytest.param({"name": "中文模块", "note": "ünï", "1": None}, id="chinese"),
    pytest.param({1: "a", 2.5: "b", True: None}, id="non-string-keys"),
    pytest.param({"nested": {"list": [1, 2.5, None, True]}, "z": "a\"b\\c\n\x01\x7f"}, id="nested-escapes"),
    pytest.param({"emoji": "😀", "lone": "\udcff"}, id="surrogates"),
]

KEYS = [
    pytest.param(DEFAULT_KEY, id="default-key"),
    pytest.param(OTHER_KEY, id="other-key"),
    pytest.param(b"k" * 16, id="aes128"),
    pytest.param(b"k" * 24, id="aes192"),
]


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("data", PAYLOADS)
@pytest.mark.parametrize("sealer, opener", PAIRINGS)
def test_round_trip(sealer, opener, data, key):
    expected = json.loads(json.dumps(data))  # what JSON keeps of the dictionary
    assert opener(sealer(data, key), key) == expected
    if key == DEFAULT_KEY:  # the keyword's default is the built-in key
        assert opener(sealer(data)) == expected


@pytest.mark.parametrize("data", PAYLOADS)
def test_client_seals_json_dumps(data):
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


def _flip(token, index):
    raw = bytearray(base64.b64decode(token))
    raw[index] ^= 1
    return base64.b64encode(bytes(raw)).decode()


def _client_token():
    return _encrypt({"payload": "some text"})


# Everything that must not open or seal: (call, exception, message pattern).
REFUSALS = [
    # tampering and the wrong key, seen by either opener
    *[pytest.param(lambda w=w: reference_open(_flip(_client_token(), w)), ValueError, None, id=f"pycryptodome-flip-{w}")
      for w in (0, 15, 16, 31, 32, 40)],
    *[pytest.param(lambda w=w: _decrypt(_flip(seal({"a": 1}), w)), ValueError, None, id=f"server-flip-{w}")
      for w in (3, 20, 33)],
    pytest.param(lambda: reference_open(_encrypt({"x": 1}, OTHER_KEY)), ValueError, None, id="pycryptodome-other-key"),
    pytest.param(lambda: _decrypt(seal({"a": 1}, bytes(32))), ValueError, None, id="server-other-key"),
    pytest.param(lambda: _decrypt(seal(b"{}", OTHER_KEY)), ValueError, None, id="server-other-key-bytes"),
    # the server's opener: what the token holds
    pytest.param(lambda: _decrypt(seal(b"not json")), ValueError, None, id="not-json"),
    pytest.param(lambda: _decrypt(seal(b"\xff\xfe")), ValueError, None, id="not-utf8"),
    pytest.param(lambda: _decrypt(seal([1, 2])), TypeError, None, id="list-payload"),
    pytest.param(lambda: _decrypt(seal("text")), TypeError, None, id="string-payload"),
    # the server's opener: the token's text
    pytest.param(lambda: _decrypt(""), ValueError, None, id="empty-token"),
    pytest.param(lambda: _decrypt("abc"), ValueError, "padding", id="bad-padding"),
    pytest.param(lambda: _decrypt("AAAA"), ValueError, None, id="cut-short"),
    pytest.param(lambda: _decrypt("ÄÖ"), ValueError, "ASCII", id="non-ascii"),
    # argument types, in Python's own words
    pytest.param(lambda: _decrypt(b"abc"), TypeError, r"'token'.*str.*bytes", id="token-bytes"),
    pytest.param(lambda: _decrypt(None), TypeError, r"'token'.*str.*NoneType", id="token-none"),
    pytest.param(lambda: _decrypt(type("S", (str,), {})("abc")), TypeError, r"'token'.*str.*S", id="token-str-subclass"),
    pytest.param(lambda: _decrypt(seal({}), "not bytes"), TypeError, "'key'", id="server-key-str"),
    pytest.param(lambda: _encrypt([1, 2]), TypeError, "argument 'data' must be dict, not list", id="data-list"),
    pytest.param(lambda: _encrypt(None), TypeError, "argument 'data' must be dict, not NoneType", id="data-none"),
    pytest.param(lambda: _encrypt(type("D", (dict,), {})()), TypeError, "argument 'data' must be dict, not D",
                 id="data-dict-subclass"),
    pytest.param(lambda: _encrypt({}, "k" * 32), TypeError, "argument 'key' must be bytes, not str", id="client-key-str"),
    # key lengths AES does not have
    *[pytest.param(lambda n=n: _encrypt({}, key=b"k" * n), ValueError, None, id=f"client-key-{n}-bytes")
      for n in (0, 15, 33)],
    pytest.param(lambda: _decrypt(seal({}), b"short"), ValueError, None, id="server-key-5-bytes"),
    # what JSON cannot hold is json's own error
    *[pytest.param(lambda v=v: _encrypt({"v": v}), TypeError, "is not JSON serializable", id=f"unserialisable-{i}")
      for i, v in (("bytes", b"x"), ("set", {1, 2}), ("object", object()))],
]


@pytest.mark.parametrize("call, exc, match", REFUSALS)
def test_refusals(call, exc, match):
    with pytest.raises(exc, match=match):
        call()


def test_server_takes_any_bytes_like_key():
    assert _decrypt(seal({}), bytearray(DEFAULT_KEY)) == {}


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
    data = {"payload": "x" * 98}  # 145 sealed bytes: the token ends in "=="
    token = mangle(_encrypt(data))
    assert json.loads(open_token(token)) == data  # Python reads it so
    assert _decrypt(token) == data
