#!/usr/bin/env python3
"""Writes the extraction test files into the folder given as the only argument.

Office files are zip archives of XML parts and are written here part by part;
PDFs are written object by object (one with the standard RC4 security handler,
for the password cases); images are PNGs written with zlib. Nothing here needs
an office suite, so CI makes the same files from the standard library alone.
"""
import hashlib
import os
import random
import struct
import sys
import zipfile
import zlib

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def zipped(name, parts, compression=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(os.path.join(OUT, name), "w", compression) as z:
        for part, data in parts:
            z.writestr(part, data)


W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'

# A letter with a table and a header that is not read.
zipped("letter.docx", [
    ("[Content_Types].xml", "<Types/>"),
    ("word/document.xml",
     f'<?xml version="1.0" encoding="UTF-8"?><w:document {W}><w:body>'
     '<w:p><w:r><w:t>Dear team,</w:t></w:r></w:p>'
     '<w:p><w:r><w:t xml:space="preserve">Fish &amp; chips </w:t></w:r><w:r><w:t>for all</w:t></w:r></w:p>'
     '<w:tbl><w:tr><w:tc><w:p><w:r><w:t>A1</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>B1</w:t></w:r></w:p></w:tc></w:tr>'
     '<w:tr><w:tc><w:p><w:r><w:t>A2</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>B2</w:t></w:r></w:p></w:tc></w:tr></w:tbl>'
     '</w:body></w:document>'),
    ("word/header1.xml", f'<w:hdr {W}><w:p><w:r><w:t>SECRET HEADER</w:t></w:r></w:p></w:hdr>'),
])

# A document cut inside an element: the text before the cut stays.
zipped("cut.docx", [
    ("word/document.xml",
     f'<w:document {W}><w:body><w:p><w:r><w:t>kept before the cut</w:t></w:r></w:p><w:p><w:r><w:t>half'),
])

# Slides 1, 2 and 10; the second has no text.
P = 'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"'
def slide(text):
    body = f"<a:p><a:r><a:t>{text}</a:t></a:r></a:p>" if text else ""
    return f'<p:sld {P}><p:cSld><p:spTree><p:sp><p:txBody>{body}</p:txBody></p:sp></p:spTree></p:cSld></p:sld>'
zipped("deck.pptx", [
    ("ppt/slides/slide10.xml", slide("Tenth")),
    ("ppt/slides/slide2.xml", slide("")),
    ("ppt/slides/slide1.xml", slide("First")),
    ("ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"),
    ("ppt/notesSlides/notesSlide1.xml", slide("notes are not read")),
])

# A sheet with shared, inline, numeric and out-of-range cells, and a formula.
S = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
zipped("book.xlsx", [
    ("xl/sharedStrings.xml",
     f'<sst {S}><si><t>Name</t></si><si><r><t>Ri</t></r><r><t>ch</t></r></si><si><t>Ada</t></si></sst>'),
    ("xl/worksheets/sheet1.xml",
     f'<worksheet {S}><sheetData>'
     '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>'
     '<row r="2"><c r="A2" t="s"><v>2</v></c><c r="B2"><f>1+1</f><v>42</v></c><c r="C2" t="inlineStr"><is><t>inline</t></is></c></row>'
     '<row r="3"><c r="A3" t="s"><v>3</v></c><c r="B3" t="s"><v>x</v></c></row>'
     '</sheetData></worksheet>'),
    ("xl/worksheets/sheet2.xml", f'<worksheet {S}><sheetData></sheetData></worksheet>'),
    ("xl/worksheets/sheet3.xml", f'<worksheet {S}><sheetData><row><c><v>7</v></c></row></sheetData></worksheet>'),
])

# A shared-string bomb: one 32 MiB shared string, referenced by 100000 cells.
big = "B" * (32 << 20)
cells = "".join('<c t="s"><v>0</v></c>' for _ in range(100000))
zipped("bomb.xlsx", [
    ("xl/sharedStrings.xml", f"<sst {S}><si><t>{big}</t></si></sst>"),
    ("xl/worksheets/sheet1.xml", f"<worksheet {S}><sheetData><row>{cells}</row></sheetData></worksheet>"),
])
del big, cells

# One paragraph of 32 MiB, deflated to a few dozen kilobytes.
zipped("bomb.docx", [
    ("word/document.xml", f"<w:document {W}><w:body><w:p><w:r><w:t>" + "d" * (32 << 20) + "</w:t></w:r></w:p></w:body></w:document>"),
])

# 200 slides of 32 MiB each. The one slide is deflated once and its bytes
# written under 200 names, so making the file takes a second, not minutes.
def same_part_zip(name, names, data):
    comp = zlib.compressobj(9, zlib.DEFLATED, -15)
    raw = comp.compress(data) + comp.flush()
    crc = zlib.crc32(data) & 0xffffffff
    out = bytearray()
    central = bytearray()
    for n in names:
        nb = n.encode()
        off = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, 8, 0, 0, crc, len(raw), len(data), len(nb), 0) + nb + raw
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 20, 20, 0, 8, 0, 0, crc, len(raw), len(data),
                               len(nb), 0, 0, 0, 0, 0, off) + nb
    cd = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(names), len(names), len(central), cd, 0)
    write(name, bytes(out))

same_part_zip("slides-bomb.pptx", [f"ppt/slides/slide{i}.xml" for i in range(1, 201)],
              (f"<p:sld {P}><a:p><a:r><a:t>" + "s" * (32 << 20) + "</a:t></a:r></a:p></p:sld>").encode())


# ---- PDFs ----

def pdf(pages, encrypt=None):
    """pages: list of page texts ('' for a blank page). encrypt: user password
    (RC4, 40 bits, revision 2) or None."""
    objs = {}
    n_pages = len(pages)
    font = 3
    first_page = 4
    objs[1] = b"<< /Type /Catalog /Pages 2 0 R >>"
    kids = " ".join(f"{first_page + 2 * i} 0 R" for i in range(n_pages))
    objs[2] = f"<< /Type /Pages /Kids [{kids}] /Count {n_pages} >>".encode()
    objs[font] = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"
    streams = {}
    for i, text in enumerate(pages):
        pnum = first_page + 2 * i
        cnum = pnum + 1
        objs[pnum] = (f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                      f"/Resources << /Font << /F1 {font} 0 R >> >> /Contents {cnum} 0 R >>").encode()
        ops = []
        y = 720
        for line in text.split("\n") if text else []:
            esc = line.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
            ops.append(f"BT /F1 12 Tf 72 {y} Td ({esc}) Tj ET")
            y -= 16
        streams[cnum] = "\n".join(ops).encode("latin-1")
    file_id = hashlib.md5(repr(pages).encode()).digest()
    key = None
    if encrypt is not None:
        pad = bytes.fromhex("28BF4E5E4E758A4164004E56FFFA01082E2E00B6D0683E802F0CA9FE6453697A")
        def padded(pw):
            return (pw.encode() + pad)[:32]
        def rc4(k, data):
            s = list(range(256)); j = 0
            for i in range(256):
                j = (j + s[i] + k[i % len(k)]) % 256; s[i], s[j] = s[j], s[i]
            i = j = 0; out = bytearray()
            for b in data:
                i = (i + 1) % 256; j = (j + s[i]) % 256; s[i], s[j] = s[j], s[i]
                out.append(b ^ s[(s[i] + s[j]) % 256])
            return bytes(out)
        owner_key = hashlib.md5(padded("owner-secret")).digest()[:5]
        o_entry = rc4(owner_key, padded(encrypt))
        p_value = -4
        key = hashlib.md5(padded(encrypt) + o_entry + struct.pack("<i", p_value) + file_id).digest()[:5]
        u_entry = rc4(key, pad)
        enc_num = max(list(objs) + list(streams)) + 1
        objs[enc_num] = (f"<< /Filter /Standard /V 1 /R 2 /O <{o_entry.hex()}> /U <{u_entry.hex()}> "
                         f"/P {p_value} >>").encode()
        def obj_key(num):
            return hashlib.md5(key + struct.pack("<i", num)[:3] + b"\0\0").digest()[:10]
        for num in streams:
            streams[num] = rc4(obj_key(num), streams[num])
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for num in sorted(set(objs) | set(streams)):
        offsets[num] = len(out)
        if num in streams:
            data = streams[num]
            out += f"{num} 0 obj\n<< /Length {len(data)} >>\nstream\n".encode() + data + b"\nendstream\nendobj\n"
        else:
            out += f"{num} 0 obj\n".encode() + objs[num] + b"\nendobj\n"
    size = max(offsets) + 1
    xref = len(out)
    out += f"xref\n0 {size}\n0000000000 65535 f \n".encode()
    for num in range(1, size):
        out += f"{offsets[num]:010d} 00000 n \n".encode()
    trailer = f"<< /Size {size} /Root 1 0 R /ID [<{file_id.hex()}> <{file_id.hex()}>]"
    if encrypt is not None:
        trailer += f" /Encrypt {enc_num} 0 R"
    out += f"trailer\n{trailer} >>\nstartxref\n{xref}\n%%EOF\n".encode()
    return bytes(out)

write("three.pdf", pdf(["First page text", "", "Third page text"]))
write("scanned.pdf", pdf(["", ""]))
write("open-locked.pdf", pdf(["Readable without a password"], encrypt=""))
write("locked.pdf", pdf(["Secret"], encrypt="hunter2"))
write("long.pdf", pdf([f"Page {i} of the long report\nwith a second line of words" for i in range(1, 301)]))
write("longer.pdf", pdf([f"Page {i} of the longer report\nwith a second line of words" for i in range(1, 1001)]))


# ---- images ----

def png(w, h, row_fn, declared=None, rgb=False):
    """An RGBA PNG; row_fn(y) gives a row's bytes. declared: the size written
    in the header instead (the data then stays that of w x h)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    rows = bytearray()
    for y in range(h):
        rows.append(0)
        rows += row_fn(y)
    dw, dh = declared or (w, h)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", dw, dh, 8, 2 if rgb else 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(rows), 1)) + chunk(b"IEND", b""))

rng = random.Random(7)
# Noise, so that its JPEG is smaller than the upload; RGB keeps it under 10 MB.
write("wide.png", png(3000, 1000, row_fn=lambda y: rng.randbytes(3000 * 3), rgb=True))
write("transparent.png", png(2000, 1000, row_fn=lambda y: b"\0\0\0\0" * 1000 + b"\x0a\x14\x1e\xff" * 1000))
write("small.png", png(64, 32, row_fn=lambda y: b"\x40\x80\xc0\xff" * 64))
# 12000 x 9000 (108 megapixels) declared in a small file: the header alone must refuse it.
write("huge.png", png(16, 16, row_fn=lambda y: b"\0" * 64, declared=(12000, 9000)))
