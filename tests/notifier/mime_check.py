"""Reads one e-mail message with Python's e-mail parser in strict mode (any defect is an error).

Prints one JSON object: the header fields as the parser decodes them (encoded-words, folding),
the longest line of the raw message in bytes, and each text part's Content-Type,
Content-Transfer-Encoding and decoded text with LF line ends. Exits 1 with the parser's complaint
on standard error when the message does not parse.
"""

import email.parser
import email.policy
import json
import sys


def main():
    raw = open(sys.argv[1], "rb").read()
    try:
        message = email.parser.BytesParser(policy=email.policy.strict).parsebytes(raw)
        headers = {name: str(value) for name, value in message.items()}
        message["Date"].datetime  # a date the parser cannot read raises here
        parts = []
        for part in message.walk():
            if part.get_content_maintype() != "text":
                continue
            parts.append({
                "type": part.get_content_type(),
                "encoding": part.get("Content-Transfer-Encoding"),
                "text": part.get_content().replace("\r\n", "\n"),
            })
    except Exception as e:  # noqa: BLE001 - every failure is the answer
        print(f"{type(e).__name__}: {e}", file=sys.stderr)
        sys.exit(1)
    longest = max(len(line) for line in raw.split(b"\r\n"))
    json.dump({"headers": headers, "longest_line": longest, "parts": parts}, sys.stdout)


if __name__ == "__main__":
    main()
