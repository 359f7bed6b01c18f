#!/usr/bin/env python3
"""Writes the small fixtures of the attachment preview tests (run from this folder):
one ordinary PDF and PDFs built to exhaust whatever draws them."""

import zlib


def document(objects):
    """A PDF of the given object bodies (object 1 is the catalog)."""
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def stream(content, extra=b"", compress=False):
    if compress:
        content = zlib.compress(content, 9)
        extra += b" /Filter /FlateDecode"
    return b"<< /Length %d%s >>\nstream\n" % (len(content), extra) + content + b"\nendstream"


def twice_packed_lines(megabytes):
    """A content stream of `megabytes` MB of lines, deflated twice."""
    chunk = b"0 0 m 612 792 l S\n" * (1024 * 1024 // 18)
    inner, outer = zlib.compressobj(9), zlib.compressobj(9)
    packed = bytearray()
    for _ in range(megabytes):
        packed += outer.compress(inner.compress(chunk))
    packed += outer.compress(inner.flush()) + outer.flush()
    return b"<< /Length %d /Filter [/FlateDecode /FlateDecode] >>\nstream\n" % len(packed) + packed + b"\nendstream"


def one_page(content, box=b"0 0 612 792", resources=b"", compress=False):
    """Catalog, page tree, one page with `content`, then objects 5 on."""
    return [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [" + box + b"] /Resources << " + resources
        + b" /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> /Contents 4 0 R >>",
        stream(content, compress=compress),
    ]


def main():
    files = {}
    # An ordinary page: a blue band and a line of text.
    files["invoice.pdf"] = document(one_page(
        b"0.2 0.45 0.85 rg 0 692 612 100 re f 0 0 0 rg BT /F1 28 Tf 72 600 Td (Invoice 2026-117) Tj ET"))
    # A form that draws itself.
    files["self-drawing-form.pdf"] = document(one_page(
        b"/Fm0 Do", resources=b"/XObject << /Fm0 5 0 R >>")
        + [stream(b"0 0 1 rg 0 0 10 10 re f /Fm0 Do", b" /Type /XObject /Subtype /Form /BBox [0 0 612 792]"
                  b" /Resources << /XObject << /Fm0 5 0 R >> >>")])
    # 40 forms, each drawing the next one twice: 2^40 drawings.
    forms = []
    depth = 40
    for i in range(depth):
        inner = (b"/F%d Do /F%d Do" % (i + 1, i + 1)) if i + 1 < depth else b"0 0 10 10 re f"
        child = b" /Resources << /XObject << /F%d %d 0 R >> >>" % (i + 1, 6 + i) if i + 1 < depth else b""
        forms.append(stream(b"q 0.99 0 0 0.99 1 1 cm " + inner + b" Q",
                            b" /Type /XObject /Subtype /Form /BBox [0 0 612 792]" + child))
    files["nested-forms.pdf"] = document(one_page(b"/F0 Do", resources=b"/XObject << /F0 5 0 R >>") + forms)
    # A page tree whose only node lists itself as its kid.
    files["cyclic-page-tree.pdf"] = document([
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [2 0 R] /Count 1 >>",
    ])
    # A content stream of 400 MB of line drawing, packed twice into 3 KB.
    files["inflating-stream.pdf"] = document(one_page(b"")[:3] + [twice_packed_lines(400)])
    # 200,000 pages out of a few KB: 500 page-tree nodes, each naming the same
    # 400 pages... of one page object, over and over.
    kids_of_node = b" ".join([b"4 0 R"] * 400)
    kids_of_root = b" ".join([b"3 0 R"] * 500)
    files["page-count-bomb.pdf"] = document([
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [" + kids_of_root + b"] /Count 200000 >>",
        b"<< /Type /Pages /Parent 2 0 R /Kids [" + kids_of_node + b"] /Count 400 >>",
        b"<< /Type /Page /Parent 3 0 R /MediaBox [0 0 612 792] /Contents 5 0 R >>",
        stream(b"0 0 1 rg 72 72 100 100 re f"),
    ])
    # One page of 14,400 by 14,400 points (the largest a PDF allows), drawn full.
    files["huge-page.pdf"] = document(one_page(
        b"0.9 0.3 0.2 rg 0 0 14400 14400 re f 1 1 1 rg 3600 3600 7200 7200 re f",
        box=b"0 0 14400 14400"))
    for name, data in files.items():
        with open(name, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
