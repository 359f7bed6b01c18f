#!/usr/bin/env python3
"""A stand-in for the hosted mail service Veltro, for the tests and benchmarks.

Serves the same endpoints over HTTPS (--cert/--key) and plain HTTP on 127.0.0.1, each on a free
port; once both listen it writes {"https": port, "http": port} to --ready. Every request (and every
push-channel event) is appended to --log as one JSON object per line.

The behaviour comes from the scenario file (--scenario, JSON, read again whenever it changes):

  token            the bearer token the API accepts (default "tok-1")
  client_id        what registration hands out (default "client-1")
  authorize        {"code": text, "error": text}: the code (default "code-1") or the error
                   the browser redirect carries
  addresses        list of {"address_id", "email", "display_name"}
  messages         list of {"message_id", "address_id", "raw" | "raw_size"}
  generate         {"count": n, "address_id": id}: n more messages "g0" ... "g<n-1>"
  pages            list of literal page objects, served in order instead of the listing
  responses        list of {"method", "path", "status", "body", "content_type", "times"}:
                   canned answers for requests whose raw path starts with "path"
  delay            {"path prefix": seconds} before answering
  ignore_max_bytes send whole raw messages whatever max_bytes says
  scheduled        draft ids the service holds
  push             {"reject": status} refuses the WebSocket; {"script": [...]} drives it:
                   {"send": object or text}, {"send_binary": text}, {"expect": n} (wait for n
                   frames from the client), {"sleep": s}, {"ping": s, "count": n} (a ping
                   every s seconds), {"close": code}. After the script the server only reads.
"""
import argparse
import asyncio
import base64
import hashlib
import json
import os
import ssl
import urllib.parse

from aiohttp import WSMsgType, web

ARGS = None
SCENARIO = {"mtime": None, "data": {}}
STATE = {"challenges": {}, "scheduled": None, "drafts": 0, "page": 0}


def scenario():
    try:
        mtime = os.stat(ARGS.scenario).st_mtime_ns
    except FileNotFoundError:
        return {}
    if mtime != SCENARIO["mtime"]:
        with open(ARGS.scenario, encoding="utf-8") as f:
            text = f.read()
        SCENARIO["data"] = json.loads(text) if text.strip() else {}
        SCENARIO["mtime"] = mtime
        generate = SCENARIO["data"].get("generate")
        generated = []
        if generate:
            generated = [{"message_id": "g%d" % i, "address_id": generate["address_id"]}
                         for i in range(generate["count"])]
        SCENARIO["messages"] = SCENARIO["data"].get("messages", []) + generated
        SCENARIO["index"] = {m["message_id"]: m for m in SCENARIO["messages"]}
        STATE["scheduled"] = None
        STATE["page"] = 0
    return SCENARIO["data"]


def record(entry):
    with open(ARGS.log, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def answer(status, body=None, content_type="application/json"):
    if body is None:
        return web.Response(status=status)
    if not isinstance(body, (str, bytes)):
        body = json.dumps(body)
    return web.Response(status=status, body=body if isinstance(body, bytes) else body.encode("utf-8"),
                        content_type=content_type)


def raw_message(message):
    if "raw" in message:
        return message["raw"].encode("utf-8")
    ident = message["message_id"]
    head = ("From: Sender <sender@x.example>\r\nTo: me@x.example\r\nSubject: Message %s\r\n"
            "Date: Tue, 01 Dec 2026 10:00:00 +0000\r\nMessage-ID: <%s@x.example>\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nBody of %s\r\n" % (ident, ident, ident)).encode()
    size = message.get("raw_size")
    if size is None:
        return head
    filler = b"".join(b"a" * 76 + b"\r\n" for _ in range(max(0, size - len(head)) // 78 + 1))
    return (head + filler)[:size]


def canned(request, raw_path):
    for item in scenario().get("responses", []):
        if item.get("method", request.method) != request.method or not raw_path.startswith(item["path"]):
            continue
        if item.get("times") is not None:
            if item["times"] <= 0:
                continue
            item["times"] -= 1
        return answer(item.get("status", 200), item.get("body", ""), item.get("content_type", "application/json"))
    return None


def authorized(request):
    return request.headers.get("Authorization") == "Bearer " + scenario().get("token", "tok-1")


def messages_page(request, data):
    if "pages" in data:
        index = STATE["page"]
        STATE["page"] += 1
        pages = data["pages"]
        return answer(200, pages[min(index, len(pages) - 1)])
    limit = int(request.query.get("limit", "200"))
    size = data.get("page_size", limit)
    cursor = request.query.get("cursor", "")
    offset = int(cursor[1:]) if cursor.startswith("o") else 0
    listing = SCENARIO["messages"]
    chunk = listing[offset:offset + size]
    more = offset + size < len(listing)
    return answer(200, {
        "messages": [{"message_id": m["message_id"], "address_id": m["address_id"]} for m in chunk],
        "cursor": "o%d" % (offset + size) if more else "",
        "more": more,
    })


async def handle(request):
    data = scenario()
    raw_path = request.raw_path.split("?", 1)[0]
    query = request.raw_path.split("?", 1)[1] if "?" in request.raw_path else ""
    body = await request.read()
    record({
        "method": request.method,
        "path": raw_path,
        "query": query,
        "headers": {k.lower(): v for k, v in request.headers.items()},
        "body": body.decode("utf-8", "replace"),
        "scheme": request.scheme,
    })
    for prefix, seconds in data.get("delay", {}).items():
        if raw_path.startswith(prefix):
            await asyncio.sleep(seconds)
    reply = canned(request, raw_path)
    if reply is not None:
        return reply

    if raw_path == "/register" and request.method == "POST":
        return answer(201, {"client_id": data.get("client_id", "client-1"), "client_name": "x"})
    if raw_path == "/authorize" and request.method == "GET":
        q = request.query
        settings = data.get("authorize", {})
        target = {"state": q.get("state", "")}
        if settings.get("error"):
            target["error"] = settings["error"]
        else:
            code = settings.get("code", "code-1")
            target["code"] = code
            STATE["challenges"][code] = q.get("code_challenge", "")
        return web.Response(status=302, headers={
            "Location": q.get("redirect_uri", "") + "?" + urllib.parse.urlencode(target, quote_via=urllib.parse.quote)})
    if raw_path == "/token" and request.method == "POST":
        form = dict(urllib.parse.parse_qsl(body.decode("utf-8"), keep_blank_values=True))
        code = form.get("code", "")
        verifier = form.get("code_verifier", "")
        digest = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).decode().rstrip("=")
        if code not in STATE["challenges"] or STATE["challenges"][code] != digest:
            return answer(400, {"error": "invalid_grant", "error_description": "The code is not valid"})
        return answer(200, {"access_token": data.get("token", "tok-1"), "token_type": "Bearer",
                            "refresh_token": "refresh"})

    if not raw_path.startswith("/api/brevant/v1/"):
        return answer(404, "no such page", "text/plain")
    if not authorized(request):
        return answer(401, {"error": "invalid_token"})
    rest = raw_path[len("/api/brevant/v1/"):]
    if rest == "addresses" and request.method == "GET":
        return answer(200, {"addresses": data.get("addresses", [])})
    if rest == "messages" and request.method == "GET":
        return messages_page(request, data)
    if rest.startswith("messages/") and rest.endswith("/raw") and request.method == "GET":
        ident = urllib.parse.unquote(rest[len("messages/"):-len("/raw")])
        message = SCENARIO["index"].get(ident)
        if message is None:
            return answer(404, {"error": "Not found"})
        raw = raw_message(message)
        if not data.get("ignore_max_bytes"):
            raw = raw[:int(request.query.get("max_bytes", len(raw)))]
        return answer(200, raw, "message/rfc822")
    if rest in ("messages/read", "messages/spam", "messages/trash") and request.method == "POST":
        return answer(200, {"ok": True})
    if STATE["scheduled"] is None:
        STATE["scheduled"] = list(data.get("scheduled", []))
    if rest == "send" and request.method == "POST":
        sent = json.loads(body)
        if "scheduled_at" in sent:
            STATE["drafts"] += 1
            draft = "draft-%d" % STATE["drafts"]
            STATE["scheduled"].append(draft)
            return answer(200, {"draft_id": draft})
        return answer(200, {"ok": True})
    if rest == "scheduled" and request.method == "GET":
        return answer(200, {"scheduled": [{"draft_id": d} for d in STATE["scheduled"]]})
    if rest.startswith("scheduled/") and request.method == "DELETE":
        draft = urllib.parse.unquote(rest[len("scheduled/"):])
        if draft not in STATE["scheduled"]:
            return answer(404, {"error": "Not found"})
        STATE["scheduled"].remove(draft)
        return answer(204)
    return answer(404, {"error": "Not found"})


async def cable(request):
    data = scenario()
    push = data.get("push", {})
    record({"method": "GET", "path": "/cable", "query": "", "body": "", "scheme": request.scheme,
            "headers": {k.lower(): v for k, v in request.headers.items()}})
    if push.get("reject"):
        return answer(push["reject"], {"error": "invalid_token"})
    if not authorized(request):
        return answer(401, {"error": "invalid_token"})
    ws = web.WebSocketResponse(protocols=("actioncable-v1-json",), autoping=True)
    await ws.prepare(request)

    async def receive():
        message = await ws.receive()
        if message.type in (WSMsgType.TEXT, WSMsgType.BINARY):
            record({"ws": "received", "data": message.data if message.type == WSMsgType.TEXT
                    else message.data.decode("utf-8", "replace")})
            return True
        record({"ws": "closed", "code": ws.close_code})
        return False

    try:
        for step in push.get("script", []):
            if "send" in step:
                value = step["send"]
                await ws.send_str(value if isinstance(value, str) else json.dumps(value))
            elif "send_binary" in step:
                await ws.send_bytes(step["send_binary"].encode("utf-8"))
            elif "expect" in step:
                for _ in range(step["expect"]):
                    if not await receive():
                        return ws
            elif "sleep" in step:
                await asyncio.sleep(step["sleep"])
            elif "ping" in step:
                for _ in range(step.get("count", 1)):
                    await asyncio.sleep(step["ping"])
                    await ws.send_str(json.dumps({"type": "ping", "message": 1}))
            elif "close" in step:
                await ws.close(code=step["close"])
                record({"ws": "server-closed", "code": step["close"]})
                return ws
        while await receive():
            pass
    except (ConnectionResetError, asyncio.CancelledError):
        record({"ws": "closed", "code": ws.close_code})
    return ws


async def main():
    app = web.Application(client_max_size=64 * 1024 * 1024)
    app.router.add_route("GET", "/cable", cable)
    app.router.add_route("*", "/{tail:.*}", handle)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(ARGS.cert, ARGS.key)
    secure = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context)
    plain = web.TCPSite(runner, "127.0.0.1", 0)
    await secure.start()
    await plain.start()
    ports = {"https": secure._server.sockets[0].getsockname()[1],
             "http": plain._server.sockets[0].getsockname()[1]}
    temporary = ARGS.ready + ".tmp"
    with open(temporary, "w") as f:
        json.dump(ports, f)
    os.rename(temporary, ARGS.ready)
    await asyncio.Event().wait()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for name in ("--cert", "--key", "--scenario", "--log", "--ready"):
        parser.add_argument(name, required=True)
    ARGS = parser.parse_args()
    asyncio.run(main())
