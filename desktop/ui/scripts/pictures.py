#!/usr/bin/env python3
"""Draws the interface's built-in pictures: the brand mock-ups of the
playground's Branding section and the portrait of the marketplace's sample
listing. Each is an SVG composition of the brand mark and palette, turned
into PNG by rsvg-convert and into WebP by cwebp (scripts/deps/ui.txt).

    scripts/pictures.py [OUT]     OUT defaults to the interface's public/

The drawings are plain data: the same script and tools give the same files.
"""
import os
import subprocess
import sys
import tempfile

TEAL = "#0F766E"
TEAL_LIGHT = "#2DD4BF"
TEAL_MID = "#14B8A6"
INK = "#19191C"
PAPER = "#F4F4F5"
CREAM = "#FAF7F2"
STONE = "#E4E4E7"
MUTED = "#71717A"
SUN = "#F59E0B"
W, H = 960, 640
FONT = "DejaVu Sans, sans-serif"

# The brand mark (the same path as favicon.svg) in a 256 × 256 box.
MARK = ("M64 150 L64 106 Q64 70 100 70 L156 70 Q192 70 192 106 L192 150 Q192 186 156 186 L100 186 "
        "Q64 186 64 150 Z M98 118 L98 132 M158 118 L158 132 M104 160 Q128 174 152 160 M128 70 L128 44")


def mark(x, y, size, colour="#fff", stroke=20):
    """The mark's strokes with its box's top left at (x, y), size wide."""
    s = size / 256
    return (f'<g transform="translate({x} {y}) scale({s})"><path d="{MARK}" fill="none" stroke="{colour}" '
            f'stroke-linecap="round" stroke-linejoin="round" stroke-width="{stroke}"/></g>')


def tile(x, y, size, radius=None, dark=False):
    """The mark on its gradient tile (or on the dark tile)."""
    r = radius if radius is not None else size * 0.22
    fill = INK if dark else "url(#brand)"
    return (f'<rect x="{x}" y="{y}" width="{size}" height="{size}" rx="{r}" fill="{fill}"/>'
            + mark(x + size * 0.125, y + size * 0.125, size * 0.75))


def word(x, y, size, colour=INK, anchor="start", weight=700, text="fenwy", spacing=0):
    return (f'<text x="{x}" y="{y}" font-family="{FONT}" font-size="{size}" font-weight="{weight}" fill="{colour}" '
            f'text-anchor="{anchor}" letter-spacing="{spacing}">{text}</text>')


def lockup(x, y, size, colour=INK, mark_colour=TEAL):
    """Mark and wordmark side by side; size is the mark's height."""
    return mark(x, y - size * 0.15, size * 1.3, mark_colour, stroke=22) + word(x + size * 1.35, y + size * 0.78, size * 0.9, colour)


DEFS = f"""<defs>
<linearGradient id="brand" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="{TEAL_LIGHT}"/><stop offset="1" stop-color="{TEAL}"/></linearGradient>
<linearGradient id="wall" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#F7F7F5"/><stop offset="1" stop-color="#E7E5E0"/></linearGradient>
<linearGradient id="floor" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#D6D3CD"/><stop offset="1" stop-color="#BDB8AF"/></linearGradient>
<linearGradient id="darkwall" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#26262B"/><stop offset="1" stop-color="#121214"/></linearGradient>
<linearGradient id="sheen" x1="0" y1="0" x2="1" y2="0"><stop offset="0" stop-color="#fff" stop-opacity="0"/><stop offset=".45" stop-color="#fff" stop-opacity=".28"/><stop offset="1" stop-color="#fff" stop-opacity="0"/></linearGradient>
<linearGradient id="shade" x1="0" y1="0" x2="1" y2="0"><stop offset="0" stop-color="#000" stop-opacity=".18"/><stop offset=".3" stop-color="#000" stop-opacity="0"/><stop offset=".75" stop-color="#000" stop-opacity="0"/><stop offset="1" stop-color="#000" stop-opacity=".22"/></linearGradient>
<radialGradient id="glow" cx=".5" cy=".4" r=".7"><stop offset="0" stop-color="#fff" stop-opacity=".9"/><stop offset="1" stop-color="#fff" stop-opacity="0"/></radialGradient>
<filter id="soft" x="-20%" y="-20%" width="140%" height="160%"><feGaussianBlur stdDeviation="14"/></filter>
<filter id="drop" x="-20%" y="-20%" width="140%" height="150%"><feGaussianBlur in="SourceAlpha" stdDeviation="16"/><feOffset dy="14" result="b"/><feComponentTransfer in="b" result="s"><feFuncA type="linear" slope=".22"/></feComponentTransfer><feMerge><feMergeNode in="s"/><feMergeNode in="SourceGraphic"/></feMerge></filter>
<filter id="lift" x="-20%" y="-20%" width="140%" height="150%"><feGaussianBlur in="SourceAlpha" stdDeviation="6"/><feOffset dy="5" result="b"/><feComponentTransfer in="b" result="s"><feFuncA type="linear" slope=".18"/></feComponentTransfer><feMerge><feMergeNode in="s"/><feMergeNode in="SourceGraphic"/></feMerge></filter>
</defs>"""


def scene(body, background=None):
    bg = background or f'<rect width="{W}" height="{H}" fill="url(#wall)"/>'
    return f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" viewBox="0 0 {W} {H}">{DEFS}{bg}{body}</svg>'


def shadow(cx, cy, rx, ry, opacity=0.25):
    return f'<ellipse cx="{cx}" cy="{cy}" rx="{rx}" ry="{ry}" fill="#000" opacity="{opacity}" filter="url(#soft)"/>'


def studio(colour="#EDEBE6"):
    """A seamless studio backdrop: wall into floor with a soft light."""
    return (f'<rect width="{W}" height="{H}" fill="{colour}"/>'
            f'<rect y="430" width="{W}" height="{H - 430}" fill="#000" opacity=".06"/>'
            f'<ellipse cx="480" cy="250" rx="520" ry="330" fill="url(#glow)" opacity=".7"/>')


def app_icon():
    icons = []
    palette = ["#E4E4E7", "#D4D4D8", "#FDE68A", "#BFDBFE", "#FBCFE8", "#BBF7D0", "#DDD6FE", "#FED7AA"]
    k = 0
    for row in range(3):
        for col in range(4):
            x, y = 190 + col * 120, 120 + row * 130
            if (row, col) == (1, 1):
                continue
            icons.append(f'<rect x="{x}" y="{y}" width="90" height="90" rx="22" fill="{palette[k % len(palette)]}" opacity=".85"/>'
                         f'<rect x="{x + 15}" y="{y + 104}" width="60" height="8" rx="4" fill="#fff" opacity=".7"/>')
            k += 1
    body = (f'<rect width="{W}" height="{H}" fill="url(#darkwall)"/>'
            f'<circle cx="220" cy="120" r="260" fill="{TEAL}" opacity=".35" filter="url(#soft)"/>'
            f'<circle cx="780" cy="560" r="240" fill="#7C3AED" opacity=".25" filter="url(#soft)"/>'
            + "".join(icons)
            + f'<g filter="url(#drop)">{tile(295, 235, 120)}</g>'
            f'<rect x="295" y="235" width="120" height="60" rx="26" fill="url(#sheen)" opacity=".5"/>'
            + word(355, 384, 20, "#fff", "middle", 600, "Fenwy")
            + f'<g filter="url(#drop)">{tile(740, 400, 150)}</g>'
            + f'<g filter="url(#drop)">{tile(780, 200, 90, dark=True)}</g>'
            + f'<g filter="url(#drop)">{tile(110, 480, 60)}</g>')
    return scene(body)


def apparel():
    shirt = ("M330 150 L410 118 Q480 150 550 118 L630 150 L720 230 L665 300 L620 268 L620 560 "
             "Q480 580 340 560 L340 268 L295 300 L240 230 Z")
    body = (studio("#E8E6E1") + shadow(480, 575, 190, 22)
            + f'<path d="{shirt}" fill="{INK}" filter="url(#drop)"/>'
            f'<path d="{shirt}" fill="url(#shade)"/>'
            f'<path d="M410 118 Q480 170 550 118" fill="none" stroke="#2A2A30" stroke-width="14"/>'
            f'<path d="M340 268 L340 300 M620 268 L620 300" stroke="#000" stroke-opacity=".25" stroke-width="3"/>'
            + mark(420, 230, 120, TEAL_LIGHT, stroke=22)
            + word(480, 392, 34, "#fff", "middle", 700)
            + word(480, 420, 12, "#A1A1AA", "middle", 400, "AGENTS AT WORK", 4))
    return scene(body)


def desktop():
    screen_x, screen_y, sw, sh = 200, 90, 560, 350
    rows = "".join(f'<rect x="{screen_x + 170}" y="{screen_y + 110 + i * 52}" width="360" height="40" rx="8" fill="#fff" stroke="{STONE}"/>'
                   f'<circle cx="{screen_x + 192}" cy="{screen_y + 130 + i * 52}" r="7" fill="{c}"/>'
                   f'<rect x="{screen_x + 210}" y="{screen_y + 124 + i * 52}" width="{w}" height="10" rx="5" fill="#D4D4D8"/>'
                   for i, (c, w) in enumerate([(TEAL_MID, 180), (SUN, 140), ("#2563EB", 210), (TEAL_MID, 120)]))
    body = (studio("#E6E4DF")
            + f'<rect x="0" y="470" width="{W}" height="170" fill="#CBB9A0"/><rect x="0" y="470" width="{W}" height="10" fill="#B9A68B"/>'
            + shadow(480, 480, 260, 14, .3)
            + f'<rect x="440" y="440" width="80" height="40" fill="#A1A1AA"/><rect x="380" y="472" width="200" height="12" rx="6" fill="#8E8E96"/>'
            f'<rect x="{screen_x - 14}" y="{screen_y - 14}" width="{sw + 28}" height="{sh + 28}" rx="18" fill="#2A2A2F" filter="url(#drop)"/>'
            f'<rect x="{screen_x}" y="{screen_y}" width="{sw}" height="{sh}" rx="6" fill="{PAPER}"/>'
            f'<rect x="{screen_x}" y="{screen_y}" width="150" height="{sh}" rx="6" fill="#fff"/>'
            + tile(screen_x + 16, screen_y + 16, 34) + word(screen_x + 58, screen_y + 41, 17, INK, "start", 700)
            + "".join(f'<rect x="{screen_x + 18}" y="{screen_y + 80 + i * 30}" width="{[100, 80, 90, 70, 96][i]}" height="10" rx="5" fill="{TEAL if i == 0 else "#D4D4D8"}"/>' for i in range(5))
            + word(screen_x + 170, screen_y + 50, 20, INK, "start", 700, "Mission Control")
            + f'<rect x="{screen_x + 170}" y="{screen_y + 64}" width="150" height="8" rx="4" fill="#D4D4D8"/>'
            + rows
            + f'<rect x="{screen_x}" y="{screen_y}" width="{sw}" height="{sh / 2}" fill="url(#sheen)" opacity=".25"/>'
            + f'<rect x="640" y="500" width="160" height="26" rx="8" fill="#E4E4E7" filter="url(#lift)"/>'
            + f'<g filter="url(#lift)"><rect x="110" y="470" width="110" height="64" rx="10" fill="{TEAL}"/>{mark(140, 478, 50)}</g>')
    return scene(body)


def mobile():
    px, py, pw, ph = 360, 60, 240, 500
    cards = "".join(f'<rect x="{px + 22}" y="{py + 150 + i * 78}" width="{pw - 44}" height="64" rx="12" fill="#fff" filter="url(#lift)"/>'
                    f'<circle cx="{px + 50}" cy="{py + 182 + i * 78}" r="14" fill="{c}"/>'
                    f'<rect x="{px + 74}" y="{py + 170 + i * 78}" width="{w}" height="9" rx="4" fill="#A1A1AA"/>'
                    f'<rect x="{px + 74}" y="{py + 187 + i * 78}" width="{w - 40}" height="7" rx="3" fill="#D4D4D8"/>'
                    for i, (c, w) in enumerate([(TEAL_MID, 120), (SUN, 100), ("#7C3AED", 130), ("#2563EB", 90)]))
    body = (f'<rect width="{W}" height="{H}" fill="#DCEFEA"/>'
            f'<circle cx="760" cy="130" r="180" fill="{TEAL_LIGHT}" opacity=".35" filter="url(#soft)"/>'
            f'<circle cx="170" cy="520" r="200" fill="{TEAL}" opacity=".25" filter="url(#soft)"/>'
            + shadow(480, 575, 150, 18, .3)
            + f'<rect x="{px}" y="{py}" width="{pw}" height="{ph}" rx="36" fill="{INK}" filter="url(#drop)"/>'
            f'<rect x="{px + 10}" y="{py + 10}" width="{pw - 20}" height="{ph - 20}" rx="28" fill="{PAPER}"/>'
            f'<rect x="{px + 90}" y="{py + 18}" width="60" height="14" rx="7" fill="{INK}"/>'
            f'<rect x="{px + 10}" y="{py + 10}" width="{pw - 20}" height="120" rx="28" fill="url(#brand)"/>'
            f'<rect x="{px + 10}" y="{py + 90}" width="{pw - 20}" height="40" fill="url(#brand)"/>'
            + mark(px + 20, py + 44, 56) + word(px + 84, py + 86, 24, "#fff", "start", 700)
            + word(px + 24, py + 118, 11, "#CCFBF1", "start", 400, "3 agents working · 1 needs you")
            + cards
            + f'<rect x="{px + 80}" y="{py + ph - 26}" width="80" height="5" rx="2.5" fill="{INK}" opacity=".6"/>'
            + f'<g filter="url(#drop)">{tile(660, 380, 110)}</g>'
            + f'<g filter="url(#drop)" transform="rotate(-8 230 240)"><rect x="150" y="170" width="170" height="110" rx="14" fill="#fff"/>'
            f'<circle cx="182" cy="205" r="14" fill="{SUN}"/><rect x="206" y="196" width="90" height="9" rx="4" fill="#A1A1AA"/>'
            f'<rect x="168" y="236" width="130" height="26" rx="8" fill="{TEAL}"/>'
            + word(233, 254, 12, "#fff", "middle", 600, "Approve plan") + '</g>')
    return scene(body)


def mug():
    body = (studio("#EFE9E1")
            + f'<rect x="0" y="440" width="{W}" height="200" fill="#D9CDBD"/>'
            + shadow(480, 500, 200, 20, .35)
            + f'<path d="M640 250 Q730 250 730 340 Q730 430 630 430" fill="none" stroke="#0C5F59" stroke-width="34"/>'
            f'<path d="M640 250 Q730 250 730 340 Q730 430 630 430" fill="none" stroke="{TEAL}" stroke-width="22"/>'
            f'<path d="M330 180 L650 180 L640 470 Q640 500 610 500 L370 500 Q340 500 340 470 Z" fill="{TEAL}" filter="url(#drop)"/>'
            f'<path d="M330 180 L650 180 L640 470 Q640 500 610 500 L370 500 Q340 500 340 470 Z" fill="url(#shade)"/>'
            f'<ellipse cx="490" cy="180" rx="160" ry="26" fill="#0C5F59"/><ellipse cx="490" cy="184" rx="146" ry="20" fill="#3B2417"/>'
            f'<ellipse cx="470" cy="182" rx="60" ry="7" fill="#5A3A28"/>'
            f'<rect x="370" y="200" width="40" height="280" rx="20" fill="#fff" opacity=".12"/>'
            + mark(420, 255, 140, "#fff", stroke=22)
            + word(490, 440, 30, "#fff", "middle", 700)
            + f'<path d="M470 150 Q450 120 475 95 Q500 70 480 40" fill="none" stroke="#fff" stroke-width="6" stroke-linecap="round" opacity=".45"/>'
            f'<path d="M515 150 Q495 125 518 100 Q540 78 522 52" fill="none" stroke="#fff" stroke-width="5" stroke-linecap="round" opacity=".3"/>')
    return scene(body)


def notebook():
    body = (f'<rect width="{W}" height="{H}" fill="#CFC6B8"/>'
            f'<rect width="{W}" height="{H}" fill="url(#glow)" opacity=".35"/>'
            + f'<g transform="rotate(-6 480 320)">'
            + shadow(480, 540, 230, 20, .35)
            + f'<rect x="290" y="90" width="380" height="460" rx="16" fill="{INK}" filter="url(#drop)"/>'
            f'<rect x="290" y="90" width="26" height="460" rx="10" fill="#000" opacity=".35"/>'
            f'<rect x="610" y="90" width="18" height="460" fill="{TEAL}"/>'
            + mark(410, 220, 150, "#2A2A30", stroke=26) + mark(408, 217, 150, "#3A3A42", stroke=20)
            + word(485, 440, 30, "#55555E", "middle", 700)
            + f'<path d="M520 550 L520 610 L535 596 L550 610 L550 550" fill="{SUN}"/>'
            + '</g>'
            + f'<g transform="rotate(14 800 470)" filter="url(#lift)"><rect x="690" y="460" width="230" height="16" rx="8" fill="{TEAL}"/>'
            f'<rect x="690" y="460" width="40" height="16" rx="8" fill="#CCCCCC"/><path d="M920 468 L950 462 L950 474 Z" fill="#444"/></g>')
    return scene(body)


def office():
    body = (f'<rect width="{W}" height="{H}" fill="url(#wall)"/>'
            f'<rect x="0" y="0" width="{W}" height="70" fill="#fff" opacity=".5"/>'
            + "".join(f'<rect x="{x}" y="0" width="60" height="70" fill="#fff" opacity=".8"/>' for x in (120, 300, 480, 660, 840))
            + f'<rect x="0" y="470" width="{W}" height="170" fill="url(#floor)"/>'
            f'<rect x="180" y="140" width="600" height="250" rx="10" fill="#fff" opacity=".55"/>'
            + f'<g filter="url(#lift)">{mark(230, 170, 190, TEAL, stroke=22)}</g>'
            + word(440, 310, 96, INK, "start", 700)
            + word(446, 350, 18, MUTED, "start", 400, "YOUR AGENTS, AT WORK", 5)
            + '<g transform="translate(40 40)">'
            + f'<rect x="560" y="420" width="320" height="18" rx="4" fill="#8B6F4E"/><rect x="575" y="438" width="14" height="120" fill="#6B533A"/><rect x="850" y="438" width="14" height="120" fill="#6B533A"/>'
            + f'<rect x="700" y="340" width="120" height="80" rx="6" fill="{INK}"/><rect x="706" y="346" width="108" height="68" rx="3" fill="{PAPER}"/>{tile(742, 362, 36)}<rect x="750" y="420" width="20" height="6" fill="#555"/>'
            + f'<rect x="610" y="396" width="40" height="24" rx="4" fill="{TEAL}"/><path d="M650 402 Q664 408 650 414" fill="none" stroke="{TEAL}" stroke-width="4"/>'
            + '</g>'
            + f'<path d="M95 470 L135 470 L128 560 L102 560 Z" fill="#A3A3A3"/>'
            + "".join(f'<ellipse cx="{115 + dx}" cy="{430 + dy}" rx="16" ry="42" fill="{c}" transform="rotate({r} {115 + dx} {430 + dy})"/>'
                      for dx, dy, r, c in ((-20, 0, -25, "#15803D"), (20, -4, 25, "#16A34A"), (0, -20, 0, "#22C55E"), (-36, 16, -50, "#166534"), (36, 14, 50, "#15803D")))
            )
    return scene(body)


def packaging():
    body = (studio("#E9E7E2") + shadow(470, 560, 260, 24, .3)
            # a large box, its top and side
            + f'<path d="M230 250 L470 300 L470 560 L230 500 Z" fill="{TEAL}" filter="url(#drop)"/>'
            f'<path d="M470 300 L700 240 L700 490 L470 560 Z" fill="#0C5F59"/>'
            f'<path d="M230 250 L460 190 L700 240 L470 300 Z" fill="{TEAL_MID}"/>'
            f'<path d="M345 220 L585 270 L585 290 L345 240 Z" fill="#E5E7EB" opacity=".85"/>'
            + f'<g transform="matrix(1 .21 0 1 0 0)">{mark(280, 250, 140, "#fff", stroke=22)}{word(350, 430, 30, "#fff", "middle", 700)}</g>'
            + f'<g transform="matrix(1 -.26 0 1 0 0)">{word(585, 560, 16, "#CCFBF1", "middle", 400, "HANDLE WITH CARE", 2)}</g>'
            # a small box in front
            + f'<path d="M640 430 L760 455 L760 575 L640 550 Z" fill="{INK}" filter="url(#drop)"/>'
            f'<path d="M760 455 L860 430 L860 545 L760 575 Z" fill="#0B0B0D"/>'
            f'<path d="M640 430 L745 405 L860 430 L760 455 Z" fill="#2A2A30"/>'
            + f'<g transform="matrix(1 .21 0 1 0 0)">{mark(668, 330, 64, TEAL_LIGHT, stroke=24)}</g>')
    return scene(body)


def reception():
    body = (f'<rect width="{W}" height="{H}" fill="url(#darkwall)"/>'
            + "".join(f'<rect x="{x}" y="0" width="4" height="420" fill="#fff" opacity=".04"/>' for x in range(40, W, 80))
            + f'<rect x="0" y="420" width="{W}" height="220" fill="#3F3A35"/>'
            f'<rect x="0" y="420" width="{W}" height="220" fill="url(#glow)" opacity=".08"/>'
            + f'<ellipse cx="480" cy="170" rx="300" ry="120" fill="{TEAL}" opacity=".25" filter="url(#soft)"/>'
            + f'<g filter="url(#lift)">{mark(300, 85, 160, TEAL_LIGHT, stroke=20)}</g>'
            + word(480, 205, 80, "#fff", "start", 700)
            + f'<path d="M180 360 L780 360 L800 560 L160 560 Z" fill="#F5F5F4" filter="url(#drop)"/>'
            f'<rect x="170" y="345" width="620" height="22" rx="6" fill="#D6D3D1"/>'
            f'<rect x="160" y="470" width="640" height="8" fill="{TEAL}"/>'
            + f'<rect x="560" y="300" width="110" height="48" rx="6" fill="{INK}"/><rect x="566" y="306" width="98" height="36" rx="3" fill="{PAPER}"/>'
            + f'<path d="M260 345 L250 300 L290 300 L280 345 Z" fill="#A8A29E"/>'
            + "".join(f'<circle cx="{270 + dx}" cy="{285 + dy}" r="{r}" fill="{c}"/>' for dx, dy, r, c in ((-12, 0, 16, "#15803D"), (12, -6, 18, "#16A34A"), (0, -22, 15, "#22C55E")))
            + "".join(f'<ellipse cx="{x}" cy="80" rx="46" ry="12" fill="#FEF3C7" opacity=".85"/><rect x="{x - 2}" y="0" width="4" height="70" fill="#555"/>' for x in (200, 760)))
    return scene(body)


def stationery():
    body = (f'<rect width="{W}" height="{H}" fill="#D7D2C8"/>'
            f'<rect width="{W}" height="{H}" fill="url(#glow)" opacity=".3"/>'
            # letterhead
            + f'<g transform="rotate(-4 320 320)" filter="url(#drop)"><rect x="150" y="70" width="340" height="480" fill="#fff"/>'
            + lockup(180, 110, 30) + f'<rect x="150" y="530" width="340" height="20" fill="{TEAL}"/>'
            + "".join(f'<rect x="180" y="{220 + i * 22}" width="{[280, 260, 270, 200, 0, 280, 250, 220][i]}" height="7" rx="3" fill="#E4E4E7"/>' for i in range(8))
            + '</g>'
            # envelope
            + f'<g transform="rotate(6 690 230)" filter="url(#drop)"><rect x="520" y="120" width="360" height="210" fill="{INK}"/>'
            f'<path d="M520 120 L700 250 L880 120" fill="none" stroke="#2E2E34" stroke-width="3"/>'
            + mark(545, 280, 36, TEAL_LIGHT, stroke=24) + '</g>'
            # business cards
            + f'<g transform="rotate(-10 640 470)" filter="url(#drop)"><rect x="540" y="410" width="240" height="140" rx="8" fill="{TEAL}"/>'
            + mark(620, 430, 80) + word(660, 530, 18, "#fff", "middle", 700) + '</g>'
            + f'<g transform="rotate(4 760 520)" filter="url(#drop)"><rect x="640" y="450" width="240" height="140" rx="8" fill="#fff"/>'
            + word(660, 500, 18, INK, "start", 700, "Ada Lovelace") + word(660, 522, 12, MUTED, "start", 400, "Operations lead")
            + f'<rect x="660" y="550" width="110" height="6" rx="3" fill="#E4E4E7"/>' + tile(826, 466, 38) + '</g>'
            # a pen
            + f'<g transform="rotate(-35 420 560)" filter="url(#lift)"><rect x="300" y="552" width="250" height="14" rx="7" fill="{INK}"/><rect x="520" y="552" width="30" height="14" rx="4" fill="{TEAL_LIGHT}"/></g>')
    return scene(body)


def kolvis_card():
    body = (f'<rect width="{W}" height="{H}" fill="#1F2937"/>'
            f'<circle cx="200" cy="120" r="260" fill="{TEAL}" opacity=".3" filter="url(#soft)"/>'
            f'<circle cx="820" cy="560" r="260" fill="#0EA5E9" opacity=".18" filter="url(#soft)"/>'
            # the card, a lanyard clip above it
            + f'<rect x="455" y="0" width="50" height="140" fill="{TEAL}"/>'
            f'<rect x="440" y="120" width="80" height="40" rx="10" fill="#9CA3AF"/>'
            + f'<g filter="url(#drop)"><rect x="300" y="150" width="360" height="440" rx="24" fill="#fff"/>'
            f'<rect x="300" y="150" width="360" height="150" rx="24" fill="url(#brand)"/><rect x="300" y="260" width="360" height="40" fill="url(#brand)"/>'
            f'<rect x="450" y="168" width="60" height="10" rx="5" fill="#fff" opacity=".7"/>'
            + mark(330, 205, 70) + word(410, 250, 30, "#fff", "start", 700)
            + f'<circle cx="480" cy="330" r="62" fill="#E5E7EB" stroke="#fff" stroke-width="8"/>'
            f'<circle cx="480" cy="315" r="24" fill="#9CA3AF"/><path d="M436 372 Q480 330 524 372" fill="#9CA3AF"/>'
            + word(480, 440, 28, INK, "middle", 700, "Kolvis Arden")
            + word(480, 470, 15, MUTED, "middle", 400, "Agent operations")
            + f'<rect x="340" y="505" width="280" height="48" rx="10" fill="{PAPER}"/>'
            + "".join(f'<rect x="{356 + i * 9}" y="515" width="{(i % 3) + 2}" height="28" fill="{INK}"/>' for i in range(28))
            + '</g>')
    return scene(body)


def tote():
    bag = "M300 220 L660 220 L690 590 L270 590 Z"
    body = (studio("#E7E3DA") + shadow(480, 600, 230, 18, .3)
            + f'<path d="M380 230 Q380 80 480 80 Q580 80 580 230" fill="none" stroke="#C8BBA2" stroke-width="22"/>'
            f'<path d="M380 230 Q380 80 480 80 Q580 80 580 230" fill="none" stroke="#000" stroke-opacity=".1" stroke-width="22" stroke-dasharray="2 8"/>'
            f'<path d="{bag}" fill="#EFE6D2" filter="url(#drop)"/>'
            f'<path d="{bag}" fill="url(#shade)"/>'
            f'<rect x="300" y="220" width="360" height="18" fill="#000" opacity=".06"/>'
            + mark(405, 300, 150, TEAL, stroke=22)
            + word(480, 500, 42, INK, "middle", 700)
            + word(480, 532, 13, MUTED, "middle", 400, "CARRY LESS. DELEGATE MORE.", 3))
    return scene(body)


def hermes():
    """The portrait of the marketplace's messenger agent: a winged robot head."""
    wing = "M0 0 Q-70 -40 -120 -10 Q-80 0 -100 30 Q-60 20 -70 55 Q-30 35 0 40 Z"
    body = (f'<rect width="512" height="512" fill="#EDE9FE"/>'
            f'<circle cx="256" cy="256" r="230" fill="#7C3AED"/>'
            f'<circle cx="256" cy="256" r="230" fill="url(#glow)" opacity=".25"/>'
            f'<g transform="translate(170 210)" fill="#F5F3FF"><path d="{wing}"/></g>'
            f'<g transform="translate(342 210) scale(-1 1)" fill="#F5F3FF"><path d="{wing}"/></g>'
            f'<rect x="156" y="150" width="200" height="190" rx="56" fill="#F5F3FF" filter="url(#lift)"/>'
            f'<rect x="176" y="180" width="160" height="120" rx="40" fill="#2E1065"/>'
            f'<circle cx="220" cy="236" r="16" fill="{TEAL_LIGHT}"/><circle cx="292" cy="236" r="16" fill="{TEAL_LIGHT}"/>'
            f'<path d="M224 272 Q256 292 288 272" fill="none" stroke="{TEAL_LIGHT}" stroke-width="10" stroke-linecap="round"/>'
            f'<path d="M256 150 L256 110" stroke="#F5F3FF" stroke-width="12" stroke-linecap="round"/><circle cx="256" cy="100" r="16" fill="{SUN}"/>'
            f'<rect x="206" y="340" width="100" height="40" rx="14" fill="#DDD6FE"/>'
            f'<path d="M196 420 L316 420 L296 470 L216 470 Z" fill="#5B21B6"/>'
            f'<rect x="236" y="384" width="40" height="40" fill="#DDD6FE"/>')
    return f'<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 512 512">{DEFS}{body}</svg>'


MOCKUPS = {
    "app-icon": app_icon, "apparel": apparel, "desktop": desktop, "mobile": mobile, "mug": mug, "notebook": notebook,
    "office": office, "packaging": packaging, "reception": reception, "stationery": stationery,
    "kolvis-card": kolvis_card, "tote": tote,
}


def render(svg, out, tmp):
    src = os.path.join(tmp, "picture.svg")
    png = os.path.join(tmp, "picture.png")
    with open(src, "w", encoding="utf-8") as f:
        f.write(svg)
    subprocess.run(["rsvg-convert", "-o", png, src], check=True)
    subprocess.run(["cwebp", "-quiet", "-q", "82", "-m", "6", "-metadata", "none", png, "-o", out], check=True)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    public = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "public")
    branding = os.path.join(public, "playground", "branding")
    agents = os.path.join(public, "agents")
    os.makedirs(branding, exist_ok=True)
    os.makedirs(agents, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name, draw in MOCKUPS.items():
            render(draw(), os.path.join(branding, f"{name}.webp"), tmp)
        render(hermes(), os.path.join(agents, "hermes.webp"), tmp)


if __name__ == "__main__":
    main()
