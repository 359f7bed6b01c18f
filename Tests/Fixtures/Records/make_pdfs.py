#!/usr/bin/env python3
"""Writes the small PDF fixtures of the records tests (run from this folder)."""


def pdf(pages):
    """A minimal PDF with one Helvetica text line per page."""
    objects = []
    kids = " ".join(f"{3 + 2 * i} 0 R" for i in range(len(pages)))
    objects.append(b"<< /Type /Catalog /Pages 2 0 R >>")
    objects.append(f"<< /Type /Pages /Kids [{kids}] /Count {len(pages)} >>".encode())
    font_number = 3 + 2 * len(pages)
    for i, line in enumerate(pages):
        content = f"BT /F1 24 Tf 72 720 Td ({line}) Tj ET".encode()
        objects.append(
            f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
            f"/Resources << /Font << /F1 {font_number} 0 R >> >> /Contents {4 + 2 * i} 0 R >>".encode())
        objects.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
    objects.append(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")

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


def main():
    two_pages = pdf(["First page of the quarterly report", "Second page with the totals"])
    with open("two-pages.pdf", "wb") as f:
        f.write(two_pages)
    with open("truncated.pdf", "wb") as f:
        f.write(two_pages[: len(two_pages) // 3])
    with open("no-text.pdf", "wb") as f:
        f.write(pdf([""]))
    # A document whose page tree points back at itself.
    looped = (two_pages.replace(b"/Kids [3 0 R 5 0 R]", b"/Kids [2 0 R 2 0 R]"))
    with open("looped-pages.pdf", "wb") as f:
        f.write(looped)
    # A PDF header over a very deep nesting of arrays and dictionaries.
    with open("deep-nesting.pdf", "wb") as f:
        f.write(b"%PDF-1.4\n1 0 obj\n" + b"[<<" * 200000 + b"\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n")


if __name__ == "__main__":
    main()
