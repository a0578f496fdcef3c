#!/usr/bin/python3
"""The recipients' import against a running Veridy, signed in as an administrator.

usage: import.py PORT ADMIN_EMAIL ADMIN_PASSWORD ROWS REPEATS [SERVER_PID]

Makes a CSV of ROWS recipients (names, addresses, chat names, one to three groups each) and
measures, as the administrator's browser sees them:

  baseline   the same bytes uploaded as a document (POST /admin/documents), and GET /admin/users
  preview    POST /admin/users/import (upload, read, check) and GET of the preview page it
             redirects to, REPEATS times (a preview writes nothing), then a cancel
  confirm    POST .../confirm of that file: every row new
  update     the same again for a second file over the users now present: every row matched,
             one in twenty changed
  export     GET /admin/users/export.csv of everyone
  runaway    with SERVER_PID: the preview of three files of about 50 MiB, one a single row
             whose address cell is the whole file, one of 50,000 rows with 1,000-character
             names (each an error), one of 50,000 valid rows with every field near its limit,
             and the server's peak resident memory during each over its size

Prints one line of key=value pairs per step, times in milliseconds (median where repeated).
"""

import http.client
import random
import statistics
import sys
import time
import urllib.parse

FIRST = ["Anna", "Ben", "Chloé", "Dmitri", "Eva", "Farid", "Grete", "Hiro", "Ines", "Jonas"]
LAST = ["Lindqvist", "Müller", "O'Brien", "Nakamura", "Okafor", "Schäfer", "Smith, Jr.", "Zhang"]
GROUPS = ["Sales", "Operations", "Finance", "Engineering", "Support", "HR", "Legal", "Marketing"]


def csv_cell(text):
    if any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def make_csv(rows, changed_every=0):
    rnd = random.Random(17)
    lines = ["name,email,slack_handle,rocketchat_username,groups"]
    for i in range(rows):
        name = f"{FIRST[i % len(FIRST)]} {LAST[(i // len(FIRST)) % len(LAST)]} {i}"
        if changed_every and i % changed_every == 0:
            name += " (moved)"
        groups = ", ".join(rnd.sample(GROUPS, 1 + i % 3))
        lines.append(",".join(csv_cell(c) for c in [name, f"person{i}@example.org", f"person{i}", f"person.{i}", groups]))
    return ("\r\n".join(lines) + "\r\n").encode()


class Admin:
    def __init__(self, port):
        self.port = port
        self.cookies = {}

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        headers = dict(headers or {})
        if self.cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        started = time.perf_counter()
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        elapsed = (time.perf_counter() - started) * 1000
        for key, value in resp.getheaders():
            if key.lower() == "set-cookie":
                pair = value.split(";", 1)[0]
                name, _, val = pair.partition("=")
                if val:
                    self.cookies[name] = val
        conn.close()
        return resp.status, resp.getheader("Location", ""), data, elapsed

    def form(self, path, fields):
        fields = dict(fields, csrf_token=self.cookies.get("veridy_csrf", ""))
        body = urllib.parse.urlencode(fields)
        return self.request("POST", path, body, {"Content-Type": "application/x-www-form-urlencoded"})

    def multipart(self, path, fields, file_field, file_name, content):
        boundary = "----veridy-bench-import-boundary"
        fields = dict(fields, csrf_token=self.cookies.get("veridy_csrf", ""))
        parts = []
        for k, v in fields.items():
            parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode())
        parts.append(
            f'--{boundary}\r\nContent-Disposition: form-data; name="{file_field}"; filename="{file_name}"\r\n'
            f"Content-Type: text/csv\r\n\r\n".encode() + content + b"\r\n"
        )
        parts.append(f"--{boundary}--\r\n".encode())
        return self.request("POST", path, b"".join(parts), {"Content-Type": f"multipart/form-data; boundary={boundary}"})


def fail(message):
    print(f"bench: {message}", file=sys.stderr)
    sys.exit(1)


def preview(admin, content):
    status, location, body, upload_ms = admin.multipart("/admin/users/import", {}, "file", "people.csv", content)
    if status != 302 or not location.startswith("/admin/users/import/"):
        fail(f"upload answered {status}: {body[:400]!r}")
    status, _, page, page_ms = admin.request("GET", location)
    if status != 200 or b"Import Preview" not in page:
        fail(f"preview answered {status}")
    return location, upload_ms, page_ms, page


def count_of(page, key):
    marker = f'id="count-{key}">'.encode()
    at = page.index(marker) + len(marker)
    return page[at : page.index(b"<", at)].decode().replace(",", "")


def memory_kib(pid, key):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    fail(f"no {key} for process {pid}")


def runaway(admin, pid):
    size = 50 * 1024 * 1024 - 4096
    header = b"name,email\r\n"
    one_cell = header + b"Ann," + b"a" * (size - len(header) - 20) + b"@example.org\r\n"
    long_names = header + b"".join(
        b"N" * 1000 + f" {i},person{i}@example.org\r\n".encode() for i in range(50000)
    )
    full = b"name,email,slack_handle,rocketchat_username\r\n" + b"".join(
        f"{'N' * 240} {i},{'e' * 220}{i}@example.org,{'s' * 240}{i},{'r' * 240}{i}\r\n".encode()
        for i in range(50000)
    )
    for label, content in (("one_cell", one_cell), ("long_names", long_names), ("long_valid", full)):
        # Resets the peak to the present, so that the peak read afterwards is this preview's.
        with open(f"/proc/{pid}/clear_refs", "w") as clear:
            clear.write("5")
        before = memory_kib(pid, "VmRSS")
        location, upload_ms, page_ms, _ = preview(admin, content)
        peak = memory_kib(pid, "VmHWM")
        admin.form(location + "/cancel", {})
        growth = (peak - before) / 1024
        mib = len(content) / (1024 * 1024)
        print(f"step=runaway_{label} bytes={len(content)} file_mib={mib:.1f} peak_growth_mib={growth:.1f} "
              f"ratio={growth / mib:.2f} preview_ms={upload_ms + page_ms:.0f}")


def main():
    port, email, password, rows, repeats = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    pid = sys.argv[6] if len(sys.argv) > 6 else None
    admin = Admin(int(port))
    admin.request("GET", "/admin/login")
    status, _, _, _ = admin.form("/admin/login", {"email": email, "password": password})
    if status != 302:
        fail(f"sign-in answered {status}")

    first = make_csv(rows)
    second = make_csv(rows, changed_every=20)

    doc_ms = []
    for i in range(repeats):
        status, _, body, ms = admin.multipart(
            "/admin/documents", {"friendly_name": f"Baseline {i}", "type": "upload"}, "upload", "people.csv", first
        )
        if status != 302:
            fail(f"document upload answered {status}: {body[:300]!r}")
        doc_ms.append(ms)
    list_ms = [admin.request("GET", "/admin/users")[3] for _ in range(repeats)]
    print(f"step=baseline bytes={len(first)} document_upload_ms={statistics.median(doc_ms):.0f} "
          f"users_list_ms={statistics.median(list_ms):.0f}")

    for label, content in (("new", first), ("update", second)):
        totals, uploads, pages = [], [], []
        for _ in range(repeats):
            location, upload_ms, page_ms, page = preview(admin, content)
            uploads.append(upload_ms)
            pages.append(page_ms)
            totals.append(upload_ms + page_ms)
            status, _, _, _ = admin.form(location + "/cancel", {})
        location, _, _, page = preview(admin, content)
        status, target, _, confirm_ms = admin.form(location + "/confirm", {})
        if status != 302 or target != "/admin/users":
            fail(f"confirm answered {status} {target}")
        _, _, users_page, _ = admin.request("GET", "/admin/users")
        if b"Import finished" not in users_page:
            fail("no success message after the confirm")
        print(f"step={label} rows={rows} new={count_of(page, 'new')} update={count_of(page, 'update')} "
              f"unchanged={count_of(page, 'unchanged')} errors={count_of(page, 'error')} "
              f"preview_ms={statistics.median(totals):.0f} upload_ms={statistics.median(uploads):.0f} "
              f"page_ms={statistics.median(pages):.0f} confirm_ms={confirm_ms:.0f}")

    status, _, body, export_ms = admin.request("GET", "/admin/users/export.csv")
    if status != 200:
        fail(f"export answered {status}")
    print(f"step=export bytes={len(body)} export_ms={export_ms:.0f}")
    if pid:
        runaway(admin, pid)


if __name__ == "__main__":
    main()
