#!/usr/bin/env python3
"""Generates the content index benchmark's corpus: plain text, HTML and
".eml" mail files with words drawn from a made-up vocabulary by a Zipf law,
spread over nested folders, with modification times over two years. The
same seed gives the same files.

    bench/ci_corpus.py DIR [--docs 20000] [--seed 1]
"""

import argparse
import bisect
import email.utils
import os
import random

SYLLABLES = ["ka", "lo", "mi", "nu", "ter", "sa", "ven", "dor", "pi", "rel", "ost", "bra",
             "qui", "zen", "ul", "ma", "gor", "fi", "lan", "ex", "tro", "we", "ny", "hal"]
VOCABULARY_SIZE = 30000
# The shares of the three kinds.
KINDS = [("txt", 0.4), ("html", 0.3), ("eml", 0.3)]


class Vocabulary:
    """Words by rank; rank 0 is the most frequent."""

    def __init__(self, rng):
        words, seen = [], set()
        while len(words) < VOCABULARY_SIZE:
            word = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 4)))
            if word not in seen:
                seen.add(word)
                words.append(word)
        self.words = words
        # Zipf with exponent 1: cumulative weights 1/(rank+1).
        total, cumulative = 0.0, []
        for rank in range(len(words)):
            total += 1.0 / (rank + 1)
            cumulative.append(total)
        self.cumulative = cumulative
        self.total = total

    def draw(self, rng, n):
        c, t, w = self.cumulative, self.total, self.words
        return [w[bisect.bisect_left(c, rng.random() * t)] for _ in range(n)]


def sentences(vocabulary, rng, words):
    out, left = [], words
    while left > 0:
        n = min(left, rng.randint(6, 18))
        s = vocabulary.draw(rng, n)
        out.append(s[0].capitalize() + " " + " ".join(s[1:]) + ".")
        left -= n
    return out


def paragraphs(vocabulary, rng, words):
    s = sentences(vocabulary, rng, words)
    out, i = [], 0
    while i < len(s):
        n = rng.randint(2, 6)
        out.append(" ".join(s[i:i + n]))
        i += n
    return out


def text_file(vocabulary, rng):
    return "\n\n".join(paragraphs(vocabulary, rng, rng.randint(150, 1500))) + "\n"


def html_file(vocabulary, rng):
    title = " ".join(vocabulary.draw(rng, rng.randint(3, 7))).capitalize()
    body = []
    for p in paragraphs(vocabulary, rng, rng.randint(150, 1200)):
        if rng.random() < 0.2:
            body.append("<h2>%s</h2>" % " ".join(vocabulary.draw(rng, 4)).capitalize())
        if rng.random() < 0.3:
            link = vocabulary.draw(rng, 2)
            p += ' See <a href="https://example.org/%s">%s</a>.' % (link[0], " ".join(link))
        body.append("<p>%s</p>" % p)
    return ("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%s</title>\n"
            "<meta name=\"keywords\" content=\"%s\">\n"
            "<style>body { font-family: sans-serif; } p { margin: 1em; }</style>\n"
            "<script>var tracker = { id: %d, page: \"%s\" };</script>\n"
            "</head><body>\n<h1>%s</h1>\n%s\n</body></html>\n" %
            (title, ", ".join(vocabulary.draw(rng, 4)), rng.randint(1, 99999),
             vocabulary.draw(rng, 1)[0], title, "\n".join(body)))


def address(vocabulary, rng):
    first, last = vocabulary.draw(rng, 2)
    return "%s %s <%s.%s@%s.example.com>" % (first.capitalize(), last.capitalize(), first, last,
                                             vocabulary.draw(rng, 1)[0])


def mail_file(vocabulary, rng, when):
    subject = " ".join(vocabulary.draw(rng, rng.randint(3, 8))).capitalize()
    headers = [
        "From: " + address(vocabulary, rng),
        "To: " + ", ".join(address(vocabulary, rng) for _ in range(rng.randint(1, 3))),
    ]
    if rng.random() < 0.4:
        headers.append("Cc: " + address(vocabulary, rng))
    headers += [
        "Subject: " + subject,
        "Date: " + email.utils.formatdate(when),
        "Message-ID: <%d.%d@mail.example.com>" % (rng.randint(1, 10**9), int(when)),
        "MIME-Version: 1.0",
    ]
    text = "\n\n".join(paragraphs(vocabulary, rng, rng.randint(60, 800)))
    if rng.random() < 0.25:
        boundary = "=_part_%d" % rng.randint(1, 10**9)
        html = "".join("<p>%s</p>" % p for p in text.split("\n\n"))
        headers.append('Content-Type: multipart/alternative; boundary="%s"' % boundary)
        body = ("--%s\nContent-Type: text/plain; charset=utf-8\n\n%s\n--%s\n"
                "Content-Type: text/html; charset=utf-8\n\n<html><body>%s</body></html>\n--%s--\n" %
                (boundary, text, boundary, html, boundary))
    else:
        headers.append("Content-Type: text/plain; charset=utf-8")
        body = text + "\n"
    return "\r\n".join(headers) + "\r\n\r\n" + body.replace("\n", "\r\n")


def generate(folder, docs=20000, seed=1):
    """Writes the corpus; returns (vocabulary words by rank, counts by kind, bytes)."""
    rng = random.Random(seed)
    vocabulary = Vocabulary(rng)
    counts = {kind: 0 for kind, _ in KINDS}
    start = 1640995200  # 2022-01-01 UTC
    written = 0
    for i in range(docs):
        r, kind = rng.random(), KINDS[-1][0]
        for k, share in KINDS:
            if r < share:
                kind = k
                break
            r -= share
        when = start + rng.randint(0, 2 * 365 * 86400)
        if kind == "txt":
            data = text_file(vocabulary, rng)
        elif kind == "html":
            data = html_file(vocabulary, rng)
        else:
            data = mail_file(vocabulary, rng, when)
        sub = os.path.join(folder, "f%02d" % (i % 20), "g%02d" % (i // 20 % 10))
        os.makedirs(sub, exist_ok=True)
        path = os.path.join(sub, "doc%05d.%s" % (i, kind))
        raw = data.encode("utf-8")
        with open(path, "wb") as f:
            f.write(raw)
        os.utime(path, (when, when))
        counts[kind] += 1
        written += len(raw)
    return vocabulary.words, counts, written


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder")
    parser.add_argument("--docs", type=int, default=20000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    _, counts, written = generate(args.folder, args.docs, args.seed)
    print("%d documents (%s), %.1f MB" % (args.docs, ", ".join(
        "%d %s" % (n, k) for k, n in counts.items()), written / 1e6))


if __name__ == "__main__":
    main()
