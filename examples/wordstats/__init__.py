"""wordstats: word frequencies and simple readability figures for plain text."""

from .counter import TextReport, analyse

__all__ = ["TextReport", "analyse"]
__version__ = "1.0.0"
