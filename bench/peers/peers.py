#!/usr/bin/python3
"""The outside peers of bench/run-notify: an SMTP server and a chat webhook receiver that answer
at once and only count what they receive, so the run measures Veridy, not its peers.

usage: peers.py smtp|webhook PORT_FILE COUNTS_FILE

Listens on a free loopback port and writes it to PORT_FILE once it accepts connections. On
SIGTERM it writes one key=value line to COUNTS_FILE and exits:
  smtp:    messages=N distinct=D malformed=M   (D: different envelope recipients; M: messages
                                                 with other than one recipient)
  webhook: posts=N mentions=K distinct=D malformed=M
                                                (K: mentions in all posts, words that begin with
                                                 "<@" or "@", wherever they stand: first in a
                                                 post to one recipient, after the sentence of an
                                                 announcement; D: different ones; M: bodies that
                                                 are not JSON with a "text")
Runs under Debian's /usr/bin/python3, which has python3-aiosmtpd.
"""

import asyncio
import http.server
import json
import os
import signal
import sys
import threading


def publish(path, text):
    # Written whole or not at all: the caller polls for the file.
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text + "\n")
    os.replace(tmp, path)


class Tally:
    def __init__(self, noun, keys=None):
        self.noun = noun
        self.keys = keys  # the name of the keys' count when a message holds several
        self.count = 0
        self.seen = 0
        self.distinct = set()
        self.malformed = 0
        self.lock = threading.Lock()

    def add(self, keys):
        with self.lock:
            self.count += 1
            if keys is None:
                self.malformed += 1
            else:
                self.seen += len(keys)
                self.distinct.update(keys)

    def line(self):
        with self.lock:
            several = f" {self.keys}={self.seen}" if self.keys else ""
            return (f"{self.noun}={self.count}{several} distinct={len(self.distinct)} "
                    f"malformed={self.malformed}")


def run_smtp(port_file, counts_file):
    from aiosmtpd.smtp import SMTP

    tally = Tally("messages")

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            rcpts = envelope.rcpt_tos
            tally.add([rcpts[0].lower()] if len(rcpts) == 1 else None)
            return "250 OK"

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    # A fixed host name: the default looks up the machine's own name for every session.
    server = loop.run_until_complete(
        loop.create_server(
            lambda: SMTP(Handler(), hostname="bench-smtp.localdomain", enable_SMTPUTF8=True),
            "127.0.0.1", 0, backlog=128))
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    publish(port_file, str(server.sockets[0].getsockname()[1]))
    loop.run_until_complete(stop.wait())
    publish(counts_file, tally.line())
    server.close()


def run_webhook(port_file, counts_file):
    tally = Tally("posts", "mentions")

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            keys = None
            try:
                text = json.loads(body)["text"]
                if isinstance(text, str) and text.strip():
                    keys = [w for w in text.split() if w.startswith(("<@", "@"))]
            except (ValueError, KeyError, TypeError):
                pass
            tally.add(keys)
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

        def log_message(self, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True
        request_queue_size = 128

    server = Server(("127.0.0.1", 0), Handler)
    done = threading.Event()

    def on_signal(*_):
        done.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    publish(port_file, str(server.server_address[1]))
    done.wait()
    publish(counts_file, tally.line())
    server.shutdown()


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("smtp", "webhook"):
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    kind, port_file, counts_file = sys.argv[1:]
    (run_smtp if kind == "smtp" else run_webhook)(port_file, counts_file)
    return 0


if __name__ == "__main__":
    sys.exit(main())
