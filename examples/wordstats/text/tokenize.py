"""A small tokeniser: lower-case words (apostrophes kept) and sentences."""

import re

_WORD = re.compile(r"[a-z]+(?:'[a-z]+)*")
_SENTENCE_END = re.compile(r"[.!?]+(?:\s+|$)")


def words(text):
    return _WORD.findall(text.lower())


def sentences(text):
    return [s for s in (part.strip() for part in _SENTENCE_END.split(text)) if s]
