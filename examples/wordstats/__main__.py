"""python -m wordstats [FILE]: report on FILE, or on the bundled sample text."""

import sys
from importlib import resources

from wordstats import analyse, counter


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv:
        with open(argv[0], encoding="utf-8") as f:
            text = f.read()
        source = argv[0]
    else:
        text = resources.files("wordstats").joinpath("data", "sample.txt").read_text(encoding="utf-8")
        source = "bundled sample"
    report = analyse(text)
    print(f"wordstats on {source}")
    print(f"  words: {report.word_count}, sentences: {report.sentence_count}, "
          f"distinct: {report.distinct_words}, words per sentence: {report.words_per_sentence:.1f}")
    print("  top words: " + ", ".join(f"{w} ({n})" for w, n in report.top_words))
    print(f"  counted by {counter.__file__}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
