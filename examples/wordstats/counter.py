"""Counts words and sentences of a text and reports its most frequent words."""

from collections import Counter
from dataclasses import dataclass
from importlib import resources

from .text.tokenize import sentences, words


def _stopwords():
    # The list ships as a data file in a folder without __init__.py.
    text = resources.files(__package__).joinpath("data", "stopwords.txt").read_text(encoding="utf-8")
    return frozenset(line.strip() for line in text.splitlines() if line.strip() and not line.startswith("#"))


STOPWORDS = _stopwords()


@dataclass
class TextReport:
    word_count: int
    sentence_count: int
    distinct_words: int
    top_words: list

    @property
    def words_per_sentence(self):
        return self.word_count / self.sentence_count if self.sentence_count else 0.0


def analyse(text, top=5):
    """Word and sentence counts of `text` and its `top` most frequent non-stopwords."""
    all_words = words(text)
    counts = Counter(w for w in all_words if w not in STOPWORDS)
    ranked = sorted(counts.items(), key=lambda item: (-item[1], item[0]))[:top]
    return TextReport(
        word_count=len(all_words),
        sentence_count=len(sentences(text)),
        distinct_words=len(set(all_words)),
        top_words=ranked,
    )
