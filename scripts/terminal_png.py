#!/usr/bin/python3
"""Draws a terminal capture with colours (tmux capture-pane -p -e) as a PNG,
one monospace cell per character.

usage: terminal_png.py CAPTURE.txt OUT.png"""

import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.patches import Rectangle  # noqa: E402
from rich.color import Color  # noqa: E402
from rich.terminal_theme import DEFAULT_TERMINAL_THEME as THEME  # noqa: E402
from rich.text import Text  # noqa: E402

SCALE = 1.5
CELL_W, CELL_H, FONT = 8.8 * SCALE, 17.0 * SCALE, 10.5 * SCALE  # pixels, pixels, points at 100 dpi


def rgb(color, default):
    if color is None or color.is_default:
        return default
    t = color.get_truecolor(THEME)
    return (t.red / 255, t.green / 255, t.blue / 255)


def main(src, dst):
    with open(src, encoding="utf-8") as f:
        lines = f.read().rstrip("\n").split("\n")
    while lines and not lines[-1].strip():
        lines.pop()
    texts = [Text.from_ansi(line) for line in lines]
    cols = max(80, max((len(t.plain) for t in texts), default=0))
    fg0 = rgb(Color.from_triplet(THEME.foreground_color), (0.9, 0.9, 0.9))
    bg0 = rgb(Color.from_triplet(THEME.background_color), (0.1, 0.1, 0.1))
    w, h = (cols + 2) * CELL_W, (len(texts) + 1) * CELL_H
    fig = plt.figure(figsize=(w / 100, h / 100), dpi=100)
    ax = fig.add_axes((0, 0, 1, 1))
    ax.set_xlim(0, w)
    ax.set_ylim(h, 0)
    ax.axis("off")
    fig.patch.set_facecolor(bg0)
    for row, text in enumerate(texts):
        y = (row + 0.5) * CELL_H + CELL_H / 2
        for col, ch in enumerate(text.plain):
            style = _style_at(text, col)
            fg = rgb(style.color, fg0)
            bg = rgb(style.bgcolor, None)
            if style.reverse:
                fg, bg = (bg or bg0), fg
            if style.dim:
                fg = tuple(c * 0.6 for c in fg)
            x = (col + 1) * CELL_W
            if bg is not None:
                ax.add_patch(Rectangle((x, y - CELL_H / 2), CELL_W + 0.3, CELL_H, color=bg, linewidth=0))
            if ch != " ":
                ax.text(
                    x + CELL_W / 2,
                    y,
                    ch,
                    color=fg,
                    fontsize=FONT,
                    family="DejaVu Sans Mono",
                    ha="center",
                    va="center",
                    weight="bold" if style.bold else "normal",
                )
    fig.savefig(dst, facecolor=bg0)


def _style_at(text, offset):
    from rich.style import Style

    style = Style.parse(text.style) if isinstance(text.style, str) else text.style
    for span in text.spans:
        if span.start <= offset < span.end:
            s = Style.parse(span.style) if isinstance(span.style, str) else span.style
            style = style + s
    return style


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
