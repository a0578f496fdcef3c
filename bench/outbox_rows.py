#!/usr/bin/python3
"""The outbox rows of bench/run-outbox, written and counted beside the running server.

usage: outbox_rows.py queue DATABASE N [STATUS]
                                          writes N messages (even ones by e-mail to distinct
                                          addresses, odd ones to Slack with distinct mentions),
                                          "queued" unless STATUS says otherwise ("failed")
       outbox_rows.py count DATABASE     prints how many rows are still in the outbox
       outbox_rows.py sent DATABASE      prints how many messages the notification log holds
"""

import datetime
import sqlite3
import sys
import uuid


def queue(path, n, status="queued"):
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S+00:00")
    rows = []
    for i in range(n):
        email = i % 2 == 0
        rows.append((str(uuid.uuid4()), now, now, "report", "email" if email else "slack", f"bench{i}",
                     f"bench{i}@example.com" if email else None, "Veridy: Bench", f"message {i}",
                     f"@bench{i} please acknowledge", status, now))
    db = sqlite3.connect(path, timeout=30)
    db.executemany(
        "INSERT INTO outbox (id, created_at, updated_at, kind, channel, recipient_name, recipient_email, "
        "subject, body, html_body, chat_text, status, attempts, next_attempt_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '', ?, ?, 0, ?)", rows)
    db.commit()


def count(path):
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30)
    print(db.execute("SELECT count(*) FROM outbox").fetchone()[0])


def sent(path):
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30)
    print(db.execute("SELECT count(*) FROM notification_logs").fetchone()[0])


if __name__ == "__main__":
    if sys.argv[1] == "queue":
        queue(sys.argv[2], int(sys.argv[3]), *sys.argv[4:5])
    elif sys.argv[1] == "sent":
        sent(sys.argv[2])
    else:
        count(sys.argv[2])
