"""Draws the About page's two logo pictures as SVG: the plain mark and the
mark at dusk, which the page dissolves into on a double click.

    aboutlogos.py <output folder>
"""
import os
import sys

WIDTH, HEIGHT = 360, 120


def logo(sky, sun, ink):
    rays = "".join(
        f'<rect x="{58 + i * 9}" y="{30 + abs(i - 4) * 6}" width="5" height="{60 - abs(i - 4) * 12}" '
        f'rx="2" fill="{sun}" opacity="{0.5 + 0.06 * i:.2f}"/>'
        for i in range(9))
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
            f'viewBox="0 0 {WIDTH} {HEIGHT}">'
            f'<rect width="{WIDTH}" height="{HEIGHT}" fill="{sky}"/>'
            f'<circle cx="80" cy="60" r="34" fill="none" stroke="{sun}" stroke-width="6"/>{rays}'
            f'<text x="138" y="58" font-family="sans-serif" font-size="20" fill="{ink}">Brevimark</text>'
            f'<text x="138" y="92" font-family="sans-serif" font-size="34" font-weight="bold" '
            f'fill="{ink}">Lumora</text></svg>\n')


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, colours in (("aboutLogo.svg", ("#f4f7fb", "#2d6cb5", "#1b2a3a")),
                          ("aboutLogoDusk.svg", ("#1b2a3a", "#f0a32e", "#f4f7fb"))):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as out:
            out.write(logo(*colours))


if __name__ == "__main__":
    main()
