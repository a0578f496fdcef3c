#!/usr/bin/python3
"""POSTs a url-encoded body of one-byte fields without signing in, the way a hostile client
amplifies memory, and prints how long the server took to answer and with what status.

usage: flood.py PORT PATH BYTES
The body is sent from a second thread, so an early refusal is seen while the body still flows.
"""
import socket
import sys
import threading
import time


def main() -> int:
    port, path, size = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    body = b"a&" * (size // 2)
    head = (
        f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent: veridy-flood\r\n"
        f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n\r\n"
    ).encode()
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)

    def send() -> None:
        try:
            sock.sendall(head)
            view = memoryview(body)
            for start in range(0, len(view), 65536):
                sock.sendall(view[start : start + 65536])
        except OSError:
            pass  # the server refused and closed: that is the expected end

    started = time.monotonic()
    writer = threading.Thread(target=send, daemon=True)
    writer.start()
    answer = b""
    try:
        while b"\r\n" not in answer:
            chunk = sock.recv(4096)
            if not chunk:
                break
            answer += chunk
    except OSError:
        pass
    seconds = time.monotonic() - started
    parts = answer.split(b" ", 2)
    status = parts[1].decode() if len(parts) > 1 else "none"
    print(f"status={status} seconds={seconds:.4f}")
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
