#!/usr/bin/env python3
"""Writes the .eml fixtures of the message parser tests into this folder.

The files are committed; run this again only to change them.
"""
import base64
import os
import quopri

HERE = os.path.dirname(os.path.abspath(__file__))


def write(name, text):
    data = text if isinstance(text, bytes) else text.encode("utf-8")
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n")


def b64(data, width=76):
    encoded = base64.b64encode(data).decode()
    return "\r\n".join(encoded[i:i + width] for i in range(0, len(encoded), width))


def word(text, charset):
    return "=?%s?B?%s?=" % (charset, base64.b64encode(text.encode(charset)).decode())


HTML_500 = "<html><body><p>" + ("Spring sale on every garden tool. " * 15)[:500] + "</p></body></html>"

write("alternative-placeholder.eml", crlf(f"""From: "Shop, Inc." <News@Shop.Example>
To: you@example.com
Subject: Spring sale
Date: Tue, 5 Mar 2024 14:30:15 +0000
MIME-Version: 1.0
List-Unsubscribe: <mailto:leave@shop.example?subject=Remove%20me>, <https://shop.example/u/123>
List-Unsubscribe-Post: List-Unsubscribe=One-Click
Content-Type: multipart/alternative; boundary="alt-1"

--alt-1
Content-Type: text/plain; charset=utf-8

View this email in your browser.
--alt-1
Content-Type: text/html; charset=utf-8
Content-Transfer-Encoding: quoted-printable

{quopri.encodestring(HTML_500.encode()).decode()}
--alt-1--
epilogue text is ignored
"""))

PDF = b"%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n"
write("mixed-alternative-pdf.eml", crlf(f"""From: Ann Example <ann@example.com>
To: you@example.com
Cc: Bob <bob@example.com>
Subject: =?UTF-8?Q?R=C3=A9sum=C3=A9_attached?=
Date: Wed, 6 Mar 2024 09:00:00 +0100
Content-Type: multipart/mixed; boundary=mixed-1

This is a multi-part message in MIME format.
--mixed-1
Content-Type: multipart/alternative; boundary="alt-2"

--alt-2
Content-Type: text/plain; charset="iso-8859-1"
Content-Transfer-Encoding: quoted-printable

Hello, here is my r=E9sum=E9.
--alt-2
Content-Type: text/html; charset="utf-8"

<p>Hello, here is my <b>r&eacute;sum&eacute;</b>.</p>
--alt-2--

--mixed-1
Content-Type: application/pdf
Content-Disposition: attachment; filename*=UTF-8''R%C3%A9sum%C3%A9%202024.pdf
Content-Transfer-Encoding: base64

{b64(PDF)}
--mixed-1
Content-Type: text/plain; name="notes.txt"
Content-Disposition: inline; filename="notes.txt"

these notes are an attachment, not body text
--mixed-1--
"""))

PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")
write("related-inline.eml", crlf(f"""From: newsletter@example.org
To: you@example.com
Subject: Logo inside
Content-Type: multipart/alternative; boundary="outer"

--outer
Content-Type: text/plain

View online.
--outer
Content-Type: multipart/related; boundary="rel"

--rel
Content-Type: text/html; charset=utf-8

<html><body><img src="cid:logo@example.org"><p>{"Our news of the week, in full detail. " * 20}</p></body></html>
--rel
Content-Type: image/png; name="logo.png"
Content-Transfer-Encoding: base64
Content-ID: <logo@example.org>
Content-Disposition: inline

{b64(PNG)}
--rel
Content-Type: image/gif; name="spacer.gif"
Content-Transfer-Encoding: quoted-printable
Content-ID: <spacer>

GIF89a
--rel--
--outer--
"""))

# Charsets: ISO-2022-JP, KOI8-R, windows-1251, GBK.
JA_SUBJECT, JA_NAME, JA_BODY = "会議の議事録", "山田太郎", "お疲れ様です。\n明日の会議の議事録を送ります。\n"
write("japanese-iso2022jp.eml",
      crlf(f"""From: {word(JA_NAME, "iso-2022-jp")} <yamada@example.jp>
To: you@example.com
Subject: {word(JA_SUBJECT, "iso-2022-jp")}
Content-Type: text/plain; charset=ISO-2022-JP
Content-Transfer-Encoding: 7bit

""").encode("ascii") + JA_BODY.replace("\n", "\r\n").encode("iso-2022-jp"))

RU_SUBJECT, RU_NAME, RU_BODY = "Отчёт за март", "Иван Петров", "Добрый день!\nОтчёт во вложении.\n"
write("cyrillic-koi8r.eml", crlf(f"""From: {word(RU_NAME, "koi8-r")} <ivan@example.ru>
To: you@example.com
Subject: =?KOI8-R?Q?{quopri.encodestring(RU_SUBJECT.encode("koi8-r"), header=True).decode()}?=
Content-Type: text/plain; charset="koi8-r"
Content-Transfer-Encoding: quoted-printable

{quopri.encodestring(RU_BODY.encode("koi8-r")).decode()}"""))

write("cyrillic-windows1251.eml", crlf(f"""From: {word(RU_NAME, "windows-1251")} <ivan@example.ru>
To: you@example.com
Subject: {word(RU_SUBJECT, "windows-1251")}
Content-Type: text/html; charset=windows-1251
Content-Transfer-Encoding: base64

{b64(("<p>" + RU_BODY.replace(chr(10), "<br>") + "</p>").encode("windows-1251"))}
"""))

ZH_SUBJECT, ZH_NAME, ZH_BODY = "季度报告", "王小明", "你好，\n附件是本季度的报告。\n"
write("chinese-gbk.eml", crlf(f"""From: {word(ZH_NAME, "gbk")} <wang@example.cn>
To: you@example.com
Subject: {word(ZH_SUBJECT, "gb2312")}
Content-Type: text/plain; charset=gb2312
Content-Transfer-Encoding: base64

{b64(ZH_BODY.encode("gbk"))}
"""))

# A message cut at the import limit: its last part has no closing delimiter and its base64
# stops in the middle of a line.
LONG_TEXT = ("The quarterly numbers look good. " * 40).strip()
cut = b64(LONG_TEXT.encode())[:-7]
write("truncated.eml", crlf(f"""From: cfo@example.com
To: you@example.com
Subject: Numbers
Content-Type: multipart/mixed; boundary="cut"

--cut
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: base64

{cut}"""))

# Broken encodings: invalid base64, malformed quoted-printable, an unknown charset, invalid UTF-8.
write("broken-encodings.eml", crlf("""From: broken@example.com
Subject: =?UTF-8?B?%%%?= broken
Content-Type: multipart/mixed; boundary=b

--b
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: base64

!!!!
--b
Content-Type: text/plain; charset=x-made-up
Content-Transfer-Encoding: quoted-printable

price =ZZ 10=
 and =E2=82=AC5
--b
Content-Type: text/plain; charset=utf-8

""").encode() + b"caf\xe9 cr\xe8me\r\n--b--\r\n")

# Calendar invitations in the shapes of the common calendar programs.
write("invite-outlook.eml", crlf("""From: "Organiser" <organiser@corp.example>
To: you@example.com
Subject: Planning
Content-Type: multipart/mixed; boundary="out"

--out
Content-Type: multipart/alternative; boundary="alt"

--alt
Content-Type: text/plain; charset="utf-8"

Join the planning call.
--alt
Content-Type: text/calendar; charset="utf-8"; method=REQUEST
Content-Transfer-Encoding: base64

""") + b64(crlf("""BEGIN:VCALENDAR
METHOD:REQUEST
PRODID:Microsoft Exchange Server 2010
VERSION:2.0
BEGIN:VTIMEZONE
TZID:W. Europe Standard Time
BEGIN:STANDARD
DTSTART:16010101T030000
TZOFFSETFROM:+0200
TZOFFSETTO:+0100
END:STANDARD
END:VTIMEZONE
BEGIN:VEVENT
ORGANIZER;CN=Organiser:mailto:organiser@corp.example
DESCRIPTION;LANGUAGE=en-US:Join on your computer: https://teams.microsoft.com/l/meetup-join/19%3ameeting_abc%40thread.v2/0?context=%7b%22Tid%22%3a%221%22%7d .
UID:040000008200E00074C5B7101A82E00800000000 
SUMMARY;LANGUAGE=en-US:Planning
DTSTART;TZID=W. Europe Standard Time:20240306T100000
DTEND;TZID=W. Europe Standard Time:20240306T110000
STATUS:CONFIRMED
END:VEVENT
END:VCALENDAR
""").encode()) + crlf("""
--alt--

--out
Content-Type: application/ics; name="invite.ics"
Content-Disposition: attachment; filename="invite.ics"
Content-Transfer-Encoding: base64

QkVHSU46VkNBTEVOREFSDQpFTkQ6VkNBTEVOREFSDQo=
--out--
"""))

write("invite-google.eml", crlf("""From: Calendar <calendar-notification@google.example>
To: you@example.com
Subject: Invitation: Sync
Content-Type: multipart/alternative; boundary="g"

--g
Content-Type: text/plain; charset="UTF-8"

Join with Google Meet: https://meet.google.com/abc-defg-hij).
--g
Content-Type: text/calendar; charset="UTF-8"; method=REQUEST

BEGIN:VCALENDAR
METHOD:REQUEST
BEGIN:VTIMEZONE
TZID:Europe/Berlin
BEGIN:DAYLIGHT
DTSTART:19700329T020000
END:DAYLIGHT
END:VTIMEZONE
BEGIN:VEVENT
DTSTART;TZID=Europe/Berlin:20240306T10
 0000
DTEND;TZID=Europe/Berlin:20240306T110000
UID:sync-123@google.example
DESCRIPTION:Agenda at https://docs.example.com/agenda
END:VEVENT
END:VCALENDAR
--g--
"""))

write("invite-apple.eml", crlf("""From: ann@icloud.example
To: you@example.com
Subject: Lunch
Content-Type: text/calendar; charset=utf-8; method=REQUEST
Content-Transfer-Encoding: quoted-printable

BEGIN:VCALENDAR=0D=0AMETHOD:REQUEST=0D=0ABEGIN:VEVENT=0D=0ADTSTART:20240306T0900=
00Z=0D=0AUID:lunch-1=0D=0ALOCATION:https://us02web.zoom.us/j/123?pwd=3Dx=0D=0AEND:VEVENT=0D=0AEND:VCALENDAR
"""))

write("invite-cancelled.eml", crlf("""From: organiser@corp.example
Subject: Cancelled: Planning
Content-Type: text/calendar; method=CANCEL

BEGIN:VCALENDAR
METHOD:CANCEL
BEGIN:VEVENT
DTSTART:20240306T090000Z
UID:planning-1
STATUS:CANCELLED
DESCRIPTION:https://zoom.us/j/1
END:VEVENT
END:VCALENDAR
"""))
