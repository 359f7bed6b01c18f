#!/usr/bin/env python3
"""A scripted IMAP server for the cases a real server will not produce.

    imap-script.py PORT SCRIPT CERT KEY

Listens on 127.0.0.1:PORT, writes "listening" to standard output once the
port accepts, serves one connection by the steps of SCRIPT (one per line) and
exits. Every line received is appended to SCRIPT.log. Steps:

    tls             start TLS as the server (implicit TLS, or after STARTTLS)
    send TEXT       send TEXT and CR LF; {tag} is the tag of the last command
    raw TEXT        send TEXT as is, after Python string escapes (\\r\\n)
    fill N C        send N bytes of the character C, no line end
    repeat N TEXT   send N lines of TEXT
    recv            read one line (a command, or DONE)
    sleep SECONDS   wait before the next step
    wait            read until the client closes
    close           close the connection now
"""
import socket
import ssl
import sys
import time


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
    conn, _ = listener.accept()
    conn.settimeout(60)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    buffer = b""
    tag = "*"

    def read_line():
        nonlocal buffer
        while b"\r\n" not in buffer:
            chunk = conn.recv(65536)
            if not chunk:
                raise EOFError
            buffer += chunk
        line, buffer = buffer.split(b"\r\n", 1)
        return line.decode("utf-8", "replace")

    try:
        for step in steps:
            word, _, rest = step.partition(" ")
            if word == "tls":
                conn = context.wrap_socket(conn, server_side=True)
            elif word == "send":
                conn.sendall(rest.replace("{tag}", tag).encode() + b"\r\n")
            elif word == "raw":
                text = rest.replace("{tag}", tag).encode().decode("unicode_escape")
                conn.sendall(text.encode("latin-1"))
            elif word == "fill":
                count, char = rest.split(" ", 1)
                conn.sendall(char.encode() * int(count))
            elif word == "repeat":
                count, text = rest.split(" ", 1)
                conn.sendall((text.encode() + b"\r\n") * int(count))
            elif word == "recv":
                line = read_line()
                log.write(line + "\n")
                if line != "DONE":
                    tag = line.split(" ", 1)[0]
            elif word == "sleep":
                time.sleep(float(rest))
            elif word == "wait":
                while True:
                    line = read_line()
                    log.write(line + "\n")
            elif word == "close":
                break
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
