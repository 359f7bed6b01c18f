#!/usr/bin/env python3
"""A scripted IMAP server for the cases a real server will not produce.

    imap-script.py PORT SCRIPT CERT KEY

Listens on 127.0.0.1:PORT, writes "listening" to standard output once the
port accepts, serves one connection (more with "accept") by the steps of
SCRIPT (one per line) and exits. Every line received is appended to SCRIPT.log. Steps:

    tls             start TLS as the server (implicit TLS, or after STARTTLS)
    send TEXT       send TEXT and CR LF; {tag} is the tag of the last command
    raw TEXT        send TEXT as is, after Python string escapes (\\r\\n)
    fill N C        send N bytes of the character C, no line end
    repeat N TEXT   send N lines of TEXT
    lines N SIZE    send N lines of SIZE bytes each ("* " and letters)
    literals N SIZE TEXT
                    send N times: TEXT, " {SIZE}", CR LF, SIZE bytes, ")"
                    and CR LF; {i} in TEXT counts 1, 2, ... N
    drip S TEXT     send TEXT and CR LF one byte every S seconds; under TLS
                    the bytes are those of one encrypted record, so no
                    decrypted byte is ready before the last one arrives
    recv            read one line (a command, or DONE)
    sleep SECONDS   wait before the next step
    mark TEXT       append "-- TEXT" to the log (tells the test how far it got)
    wait            read until the client closes
    close           close the connection now
    accept          close the connection and serve the next one (the log
                    gets a line "-- next connection")

TLS runs over memory buffers (ssl.SSLObject), so the server decides when the
encrypted bytes go out.
"""
import socket
import ssl
import sys
import time


class Plain:
    """The connection before TLS."""

    def __init__(self, sock):
        self.sock = sock

    def send(self, data):
        self.sock.sendall(data)

    def drip(self, data, pause):
        for i in range(len(data)):
            self.sock.sendall(data[i:i + 1])
            time.sleep(pause)

    def recv(self):
        return self.sock.recv(65536)

    def close(self):
        self.sock.close()


class Secure:
    """TLS as the server over the plain socket, through memory buffers."""

    def __init__(self, sock, context):
        self.sock = sock
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush()
                self.fill()
        self.flush()

    def flush(self):
        pending = self.outgoing.read()
        if pending:
            self.sock.sendall(pending)

    def fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.incoming.write(chunk)

    def send(self, data):
        self.tls.write(data)
        self.flush()

    def drip(self, data, pause):
        self.tls.write(data)
        record = self.outgoing.read()
        for i in range(len(record)):
            self.sock.sendall(record[i:i + 1])
            time.sleep(pause)

    def recv(self):
        while True:
            try:
                return self.tls.read(65536)
            except ssl.SSLWantReadError:
                self.flush()
                self.fill()

    def close(self):
        self.sock.close()


def main():
    port, script_path, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    steps = [line.rstrip("\n") for line in open(script_path, encoding="utf-8") if line.strip()]
    log = open(script_path + ".log", "a", encoding="utf-8", buffering=1)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(4)
    listener.settimeout(60)
    print("listening", flush=True)
    sock, _ = listener.accept()
    sock.settimeout(60)
    conn = Plain(sock)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    buffer = b""
    tag = "*"

    def read_line():
        nonlocal buffer
        while b"\r\n" not in buffer:
            chunk = conn.recv()
            if not chunk:
                raise EOFError
            buffer += chunk
        line, buffer = buffer.split(b"\r\n", 1)
        return line.decode("utf-8", "replace")

    try:
        for step in steps:
            word, _, rest = step.partition(" ")
            if word == "tls":
                conn = Secure(sock, context)
            elif word == "send":
                conn.send(rest.replace("{tag}", tag).encode() + b"\r\n")
            elif word == "raw":
                text = rest.replace("{tag}", tag).encode().decode("unicode_escape")
                conn.send(text.encode("latin-1"))
            elif word == "fill":
                count, char = rest.split(" ", 1)
                conn.send(char.encode() * int(count))
            elif word == "repeat":
                count, text = rest.split(" ", 1)
                conn.send((text.encode() + b"\r\n") * int(count))
            elif word == "lines":
                count, size = rest.split(" ")
                line = b"* " + b"a" * (int(size) - 2) + b"\r\n"
                for _ in range(int(count)):
                    conn.send(line)
            elif word == "literals":
                count, size, text = rest.split(" ", 2)
                data = b"x" * int(size)
                for i in range(1, int(count) + 1):
                    head = text.replace("{i}", str(i)).replace("{tag}", tag)
                    conn.send(head.encode() + b" {" + size.encode() + b"}\r\n" + data + b")\r\n")
            elif word == "drip":
                pause, text = rest.split(" ", 1)
                conn.drip(text.replace("{tag}", tag).encode() + b"\r\n", float(pause))
            elif word == "recv":
                line = read_line()
                log.write(line + "\n")
                if line != "DONE":
                    tag = line.split(" ", 1)[0]
            elif word == "sleep":
                time.sleep(float(rest))
            elif word == "mark":
                log.write("-- " + rest + "\n")
            elif word == "wait":
                while True:
                    line = read_line()
                    log.write(line + "\n")
            elif word == "close":
                break
            elif word == "accept":
                conn.close()
                sock, _ = listener.accept()
                sock.settimeout(60)
                conn = Plain(sock)
                buffer = b""
                tag = "*"
                log.write("-- next connection\n")
            else:
                raise SystemExit("unknown step: " + step)
    except (EOFError, OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


if __name__ == "__main__":
    main()
