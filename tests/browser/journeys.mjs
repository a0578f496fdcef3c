// End-to-end journeys through the built server in Debian's Chromium, as an administrator and a
// recipient would take them, at a desktop and a phone size, in both colour modes.
//
//   node journeys.mjs --veridy BUILD/veridy --source REPO --out BUILD/browser
//
// Every page visited is checked for script errors, Content-Security-Policy violations, failed
// requests, a body wider than the window and axe-core findings of impact serious or critical;
// screenshots of the main pages go to OUT/screenshots. Prints one line per check and ends with
// "N passed, N failed"; exits non-zero when anything failed.

import { chromium } from 'playwright-core';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { parseArgs } from 'node:util';
import { COOKIE_SECRET, startServer, startSmtpPeer, startWebhookPeer } from './peers.mjs';

const { values: args } = parseArgs({
  options: { veridy: { type: 'string' }, source: { type: 'string' }, out: { type: 'string' } },
});
const outDir = path.resolve(args.out ?? 'browser-out');
const shotDir = path.join(outDir, 'screenshots');
fs.rmSync(shotDir, { recursive: true, force: true });
fs.mkdirSync(shotDir, { recursive: true });
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const SIZES = { desktop: { width: 1280, height: 800 }, phone: { width: 390, height: 844 } };
const ADMIN = { email: 'admin@example.org', password: 'correct horse battery' };
const NEW_PASSWORD = 'staple battery horse correct';
const LONG_TARGET = `https://intranet.example.org/policies/${'information-security/'.repeat(12)}handbook.pdf?version=2025&lang=en`;

let passed = 0;
let failed = 0;
function report(ok, name, detail = '') {
  if (ok) passed += 1; else failed += 1;
  console.log(`${ok ? 'ok' : 'FAIL'} - ${name}${detail ? `\n    ${detail.replace(/\n/g, '\n    ')}` : ''}`);
}
function expect(cond, message) {
  if (!cond) throw new Error(message);
}

// What went wrong on a page since the last check: script errors, policy violations, failed
// requests. A page that answers with an expected error status names it, so its own console
// line about that status is not counted.
const trouble = new WeakMap();
function watch(page) {
  const state = { problems: [], expectedStatus: null };
  trouble.set(page, state);
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const text = m.text();
    if (state.expectedStatus && text.includes(`status of ${state.expectedStatus}`)) return;
    state.problems.push(`console: ${text}`);
  });
  page.on('pageerror', (e) => state.problems.push(`script error: ${e.message}`));
  page.on('requestfailed', (r) => {
    // A navigation that replaced a download or an aborted prefetch is not a failure of the page.
    const reason = r.failure()?.errorText ?? '';
    if (reason.includes('ERR_ABORTED')) return;
    state.problems.push(`request failed: ${r.url()} ${reason}`);
  });
  page.on('response', (r) => {
    const isMain = r.request().isNavigationRequest() && r.frame() === page.mainFrame();
    if (r.status() >= 400 && !(isMain && r.status() === state.expectedStatus)) {
      state.problems.push(`HTTP ${r.status()}: ${r.url()}`);
    }
  });
  return page;
}
function expectStatus(page, status) {
  trouble.get(page).expectedStatus = status;
}
function takeProblems(page) {
  const state = trouble.get(page);
  const out = state.problems.splice(0);
  state.expectedStatus = null;
  return out;
}

async function newContext(browser, extra = {}) {
  const context = await browser.newContext({ viewport: SIZES.desktop, reducedMotion: 'reduce', ...extra });
  // Policy violations also reach the console, but this catches them whatever the wording.
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return context;
}

async function setMode(page, mode) {
  await page.evaluate((m) => document.documentElement.setAttribute('data-theme-mode', m), mode);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

async function axeFindings(page) {
  // Evaluated through the debugging protocol, which the page's policy does not govern.
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.evaluate(axeSource);
  const results = await page.evaluate(() => window.axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] },
    resultTypes: ['violations'],
  }));
  return results.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.help}\n  ${v.nodes.slice(0, 4).map((n) => `${n.target.join(' ')} ${n.failureSummary?.split('\n').slice(1, 2).join('') ?? ''}`).join('\n  ')}`);
}

// The checks every page gets, at both sizes and in both modes; `shot` names its screenshots.
async function checkPage(page, name, shot = null) {
  const problems = [];
  const original = await page.evaluate(() => document.documentElement.getAttribute('data-theme-mode'));
  for (const [size, viewport] of Object.entries(SIZES)) {
    await page.setViewportSize(viewport);
    for (const mode of ['light', 'dark']) {
      await setMode(page, mode);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      if (overflow > 0) problems.push(`${size}/${mode}: the page is ${overflow}px wider than the window`);
      for (const f of await axeFindings(page)) problems.push(`${size}/${mode}: ${f}`);
      if (shot && (mode === 'light' || size === 'desktop')) {
        await page.screenshot({ path: path.join(shotDir, `${shot}-${size}-${mode}.png`), fullPage: true });
      }
    }
  }
  await page.setViewportSize(SIZES.desktop);
  if (original) await setMode(page, original);
  else await page.evaluate(() => document.documentElement.removeAttribute('data-theme-mode'));
  problems.push(...takeProblems(page));
  report(problems.length === 0, `page ${name}: clean at both sizes and in both modes`, problems.join('\n'));
}

// The HTML part of a multipart message, its quoted-printable undone.
function htmlPartOf(mail) {
  const boundary = mail.match(/boundary="([^"]+)"/)[1];
  const part = mail.split(`--${boundary}`).find((p) => /Content-Type: text\/html/i.test(p));
  const at = part.search(/\r?\n\r?\n/);
  const head = part.slice(0, at);
  const body = part.slice(at).trim();
  if (!/quoted-printable/i.test(head)) return body;
  const bytes = [];
  const text = body.replace(/=\r?\n/g, '');
  for (let i = 0; i < text.length; i++) {
    const hex = text.slice(i + 1, i + 3);
    if (text[i] === '=' && /^[0-9A-F]{2}$/i.test(hex)) {
      bytes.push(parseInt(hex, 16));
      i += 2;
    } else {
      bytes.push(text.charCodeAt(i));
    }
  }
  return Buffer.from(bytes).toString('utf8');
}

async function step(name, fn) {
  try {
    await fn();
    report(true, name);
    return true;
  } catch (e) {
    report(false, name, e.stack ?? String(e));
    return false;
  }
}

async function flashText(page) {
  return (await page.locator('.alert').allTextContents()).join(' | ');
}

// A link that expired an hour ago, signed as the server signs its links.
function expiredToken(token) {
  const decoded = Buffer.from(token, 'base64url').toString('utf8');
  const [doc, user] = decoded.slice(0, decoded.lastIndexOf('.')).split('|');
  const now = Math.floor(Date.now() / 1000);
  const payload = `${doc}|${user}|${now - 7200}|${now - 3600}`;
  const sig = crypto.createHmac('sha256', COOKIE_SECRET).update(payload).digest('hex');
  return Buffer.from(`${payload}.${sig}`).toString('base64url');
}

async function main() {
  const started = Date.now();
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'veridy-browser-'));
  const smtp = await startSmtpPeer(args.source, work);
  const hooks = await startWebhookPeer();
  // A small upload limit lets the refusal of a too-large file be shown without a large file.
  const server = await startServer(args.veridy, work, 'max_upload_size: 65536\n');
  const base = server.base;
  const browser = await chromium.launch({
    executablePath: process.env.VERIDY_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: process.getuid?.() === 0 ? ['--no-sandbox'] : [],
  });
  const state = {};
  try {
    const adminContext = await newContext(browser);
    await adminContext.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
    const page = watch(await adminContext.newPage());
    page.on('dialog', (d) => { state.lastDialog = d.message(); d.accept(); });

    const ok = await step('first-admin setup refuses a wrong code, then creates the admin', async () => {
      await page.goto(`${base}/admin/login`);
      await checkPage(page, 'setup', 'setup');
      await page.fill('#setup_code', 'AAAA-BBBB-CCCC');
      await page.fill('#email', ADMIN.email);
      await page.fill('#password', ADMIN.password);
      expectStatus(page, 401);
      await page.click('main button[type=submit]');
      expect((await flashText(page)).includes('Invalid setup code'), `no refusal shown: ${await flashText(page)}`);
      await checkPage(page, 'setup with a wrong code');
      await page.fill('#setup_code', server.setupCode());
      await page.fill('#password', ADMIN.password);
      await page.click('main button[type=submit]');
      await page.waitForURL(`${base}/admin`);
      expect((await flashText(page)).includes('Admin account created'), 'no welcome message');
      await checkPage(page, 'dashboard', 'dashboard');
    });
    if (!ok) return;

    await step('sign-out, a wrong password is refused, the right one signs in', async () => {
      await page.click('text=Logout');
      await page.waitForURL(`${base}/admin/login`);
      await page.fill('#email', ADMIN.email);
      await page.fill('#password', 'not the password');
      expectStatus(page, 401);
      await page.click('main button[type=submit]');
      expect((await flashText(page)).includes('Invalid credentials'), 'no refusal shown');
      await checkPage(page, 'sign-in refused', 'login-refused');
      await page.fill('#password', ADMIN.password);
      await page.click('main button[type=submit]');
      await page.waitForURL(`${base}/admin`);
    });

    await step('users: an invalid e-mail is refused and keeps what was typed; "@ivy" is stored as "ivy"', async () => {
      await page.goto(`${base}/admin/users`);
      await checkPage(page, 'users (empty)');
      await page.goto(`${base}/admin/users/new`);
      expect((await page.title()).startsWith('Add User'), `title is "${await page.title()}"`);
      await checkPage(page, 'new user', 'user-new');
      await page.fill('#name', 'Ivy Example');
      await page.fill('#email', 'ivy@@example');
      await page.fill('#slack_handle', '@ivy');
      await page.evaluate(() => document.querySelector('#email').setAttribute('type', 'text'));
      await page.click('main button[type=submit]');
      await page.waitForURL(`${base}/admin/users/new`);
      expect((await flashText(page)).includes('Email address is not valid'), 'no refusal shown');
      expect(await page.inputValue('#name') === 'Ivy Example', 'the name was lost');
      expect(await page.inputValue('#email') === 'ivy@@example', 'the e-mail was lost');
      expect(await page.inputValue('#slack_handle') === '@ivy', 'the Slack handle was lost');
      await checkPage(page, 'new user refused');
      await page.fill('#email', 'ivy@example.org');
      await page.click('main button[type=submit]');
      await page.waitForURL(`${base}/admin/users`);
      for (const [name, email] of [['Bartholomew Featherstonehaugh-Wolfeschlegelsteinhausen', 'bartholomew.featherstonehaugh@department-of-long-names.example.org'], ['Omar Okafor', 'omar@example.org']]) {
        await page.goto(`${base}/admin/users/new`);
        await page.fill('#name', name);
        await page.fill('#email', email);
        await page.click('main button[type=submit]');
        await page.waitForURL(`${base}/admin/users`);
      }
      const row = page.locator('tr', { hasText: 'Ivy Example' });
      expect((await row.textContent()).includes('ivy') && !(await row.textContent()).includes('@ivy'), `the handle shows as: ${await row.textContent()}`);
      await checkPage(page, 'users', 'users');
      await row.locator('text=Edit').click();
      expect((await page.title()).startsWith('Edit User'), `title is "${await page.title()}"`);
      expect(await page.inputValue('#slack_handle') === 'ivy', 'the stored handle still has its @');
      await checkPage(page, 'edit user');
    });

    await step('documents: a link document, a duplicate slug refused, an upload, a too-large upload refused', async () => {
      await page.goto(`${base}/admin/documents`);
      await checkPage(page, 'documents (empty)');
      await page.goto(`${base}/admin/documents/new`);
      await checkPage(page, 'new document', 'document-new');
      await page.fill('#friendly_name', 'Information Security Handbook');
      await page.fill('#link_slug', 'handbook');
      await page.check('input[name=type][value=link]');
      await page.fill('#link_target', LONG_TARGET);
      await page.click('main button[type=submit]');
      await page.waitForURL(/\/assign$/);
      state.linkAssign = page.url();

      await page.goto(`${base}/admin/documents/new`);
      await page.fill('#friendly_name', 'Another Handbook');
      await page.fill('#link_slug', 'handbook');
      await page.fill('#link_target', 'https://example.org/other');
      await page.click('main button[type=submit]');
      expect(/slug/i.test(await flashText(page)), `no duplicate-slug refusal: ${await flashText(page)}`);
      expect(await page.inputValue('#friendly_name') === 'Another Handbook', 'the form lost its values');
      await checkPage(page, 'new document refused (duplicate slug)');

      await page.goto(`${base}/admin/documents/new`);
      await page.fill('#friendly_name', 'Big Scan');
      await page.check('input[name=type][value=upload]');
      expect(await page.isVisible('#upload'), 'choosing "upload" did not show the file field');
      await page.setInputFiles('#upload', { name: 'scan.txt', mimeType: 'text/plain', buffer: Buffer.alloc(100000, 'x') });
      await page.click('main button[type=submit]');
      expect(/too large|exceeds|size/i.test(await flashText(page)), `no refusal of the large file: ${await flashText(page)}`);
      await checkPage(page, 'new document refused (too large)');

      await page.goto(`${base}/admin/documents/new`);
      await page.fill('#friendly_name', 'Code of Conduct');
      await page.fill('#link_slug', 'code-of-conduct');
      await page.check('input[name=type][value=upload]');
      await page.setInputFiles('#upload', { name: 'conduct.txt', mimeType: 'text/plain', buffer: Buffer.from('Be kind. Be honest.\n') });
      await page.click('main button[type=submit]');
      await page.waitForURL(/\/assign$/);
      state.uploadAssign = page.url();
      state.uploadId = page.url().split('/').at(-2);

      await page.goto(`${base}/admin/documents`);
      const unassigned = page.locator('tr', { hasText: 'Information Security Handbook' });
      expect(await unassigned.locator('.badge-error').count() === 0, 'a document with nobody assigned shows a red badge');
      await checkPage(page, 'documents', 'documents');
      await unassigned.locator('text=Edit').click();
      await checkPage(page, 'edit document', 'document-edit');
    });

    await step('assign recipients, copy a personal link, preview it as the administrator', async () => {
      await page.goto(state.uploadAssign);
      await checkPage(page, 'assign', 'assign');
      await page.check('input[name=assign_all]');
      await page.click('button:has-text("Save Assignments")');
      await page.waitForURL(/\/status$/);
      state.status = page.url();
      expect(await page.locator('tbody .badge-error', { hasText: 'Not Started' }).count() === 3, 'not every recipient is red');
      expect((await page.textContent('main')).includes('UTC'), 'times or expiry without a zone');
      await checkPage(page, 'status (all red)', 'status-red');

      const row = page.locator('tr', { hasText: 'Ivy Example' });
      await row.locator('button:has-text("Copy")').click();
      state.link = await page.evaluate(() => navigator.clipboard.readText());
      expect(state.link.startsWith(`${base}/doc/code-of-conduct?t=`), `copied: ${state.link}`);
      expect(await row.locator('a:has-text("Open Link")').getAttribute('href') === state.link, 'Open Link and the copied link differ');

      const [preview] = await Promise.all([page.waitForEvent('popup'), row.locator('a:has-text("Open Link")').click()]);
      watch(preview);
      await preview.waitForLoadState();
      expect((await preview.textContent('main')).includes('Preview'), 'no preview notice for the signed-in administrator');
      expect(await preview.locator('button:has-text("I Acknowledge")').count() === 0, 'the preview offers the acknowledgment');
      await checkPage(preview, 'recipient preview', 'recipient-preview');
      await preview.close();
      await page.reload();
      expect(await page.locator('tbody .badge-error', { hasText: 'Not Started' }).count() === 3, 'the preview recorded an opening');
    });

    await step('the recipient opens the link in a fresh browser on a phone, opens the file and acknowledges', async () => {
      const recipientContext = await newContext(browser, { viewport: SIZES.phone, isMobile: true, hasTouch: true });
      const r = watch(await recipientContext.newPage());
      await r.goto(state.link);
      expect((await r.textContent('main')).includes('Please review the document'), 'first opening is not red');
      expect(/expires/i.test(await r.textContent('main')), 'the link expiry is not shown');
      await checkPage(r, 'recipient view', 'recipient-view');
      expect((await r.textContent('.document-box')).includes('Text, 20 bytes'), 'the button does not say what it opens');
      expect((await r.textContent('main')).includes('records the time, your network address and your browser'), 'the page does not say what pressing records');
      const [file] = await Promise.all([r.waitForEvent('popup'), r.click('a.document-open')]);
      await file.waitForLoadState();
      expect((await file.textContent('body')).includes('Be kind.'), 'the file did not open');
      await file.close();
      await r.reload();
      expect((await r.textContent('main')).includes('viewed this document but not yet'), 'second opening is not yellow');
      await r.click('button:has-text("I Acknowledge")');
      expect((await r.textContent('main')).includes('Thank You!'), 'no thank-you page');
      expect((await r.textContent('.ack-details')).includes('Version1'), 'the thank-you page does not name the version');
      expect((await r.textContent('main')).includes('UTC'), 'the acknowledgment time has no zone');
      await checkPage(r, 'acknowledged', 'recipient-ack');
      await r.goto(state.link);
      expect((await r.textContent('main')).includes('already acknowledged'), 'the page does not show green');
      await checkPage(r, 'recipient view (acknowledged)');

      const token = new URL(state.link).searchParams.get('t');
      const tampered = token.slice(0, -3) + (token.endsWith('AAA') ? 'BBB' : 'AAA');
      for (const [what, t] of [['tampered', tampered], ['expired', expiredToken(token)]]) {
        expectStatus(r, 401);
        const res = await r.goto(`${base}/doc/code-of-conduct?t=${t}`);
        expect(res.status() === 401, `${what} link answered ${res.status()}`);
        expect((await r.textContent('main')).includes('Invalid or Expired Link'), `${what} link: no invalid-link page`);
        await checkPage(r, `recipient ${what} link`, what === 'tampered' ? 'recipient-invalid' : null);
      }
      expectStatus(r, 401);
      await r.goto(`${base}/doc/code-of-conduct`);
      expect((await r.textContent('main')).includes('Personal Access Link Required'), 'no token-required page');
      await checkPage(r, 'recipient without token');
      await r.goto(`${base}/`);
      await checkPage(r, 'home', 'home');
      const favicon = await r.request.get(`${base}/favicon.ico`);
      expect(favicon.status() === 200, `/favicon.ico answered ${favicon.status()}`);
      const receipt = await r.request.get(`${base}/doc/code-of-conduct/receipt?t=${token}`);
      expect(receipt.status() === 200, `the receipt answered ${receipt.status()}`);
      expect((await receipt.text()).startsWith('Veridy acknowledgment receipt v4\n'), 'the receipt is not one');
      expect(/\ndocument-opened-at: \d{4}-\d\d-\d\dT[\d:.]+Z\n/.test(await receipt.text()), 'the receipt does not name the opening');
      const key = await r.request.get(`${base}/.well-known/veridy-signing-key`);
      expect((await key.text()).includes('BEGIN PUBLIC KEY'), 'no public key is published');
      await recipientContext.close();

      await page.goto(state.status);
      const ivy = page.locator('tr', { hasText: 'Ivy Example' });
      expect(await ivy.locator('.badge-success').count() === 1, 'the recipient is not green on the status page');
      expect(/[A-Z][a-z]{2} \d{1,2}, \d{4}/.test(await ivy.locator('td').nth(4).textContent()), 'the status page does not show the document opening');
      await checkPage(page, 'status (one green)', 'status-green');

      // The evidence sheet, as the browser prints it: no navigation, the table and the chain head.
      await page.goto(state.status.replace(/\/status$/, '/evidence'));
      expect((await page.textContent('body')).includes('Ivy Example'), 'the evidence page lacks the recipient');
      expect(/#\d+ [0-9a-f]{64}/.test(await page.textContent('.sheet-header')), 'the evidence page shows no chain head');
      await checkPage(page, 'evidence', 'evidence');
      await page.emulateMedia({ media: 'print' });
      expect(!(await page.isVisible('.screen-only')), 'the screen-only line is printed');
      await page.screenshot({ path: path.join(shotDir, 'evidence-print.png'), fullPage: true });
      const pdf = await page.pdf({ format: 'A4' });
      expect(pdf.length > 1000 && pdf.subarray(0, 5).toString() === '%PDF-', 'printing to PDF failed');
      fs.writeFileSync(path.join(shotDir, 'evidence.pdf'), pdf);
      await page.emulateMedia({ media: 'screen' });
    });

    await step('versions: a new file published as version 2 asks the recipient again and keeps version 1 on record', async () => {
      await page.goto(state.status.replace(/\/status$/, '/edit'));
      await page.setInputFiles('#upload', { name: 'conduct-v2.txt', mimeType: 'text/plain', buffer: Buffer.from('Be kind. Be on time.') });
      await page.check('input[name=new_version]');
      await page.fill('#change_note', 'Punctuality added');
      await checkPage(page, 'edit with a new version', 'document-version');
      await Promise.all([page.waitForNavigation(), page.click('button:has-text("Save Changes")')]);
      expect((await flashText(page)).includes('Version 2 published'), `flash: ${await flashText(page)}`);
      const ivy = await page.locator('tr', { hasText: 'Ivy Example' }).textContent();
      expect(ivy.includes('Version 1 acknowledged'), `the earlier acknowledgment is not shown: ${ivy}`);
      expect((await page.textContent('main')).includes('Earlier Versions'), 'no table of earlier versions');
      await checkPage(page, 'status after a new version', 'status-version');

      const recipientContext = await newContext(browser);
      const r = watch(await recipientContext.newPage());
      await r.goto(state.link);
      const text = await r.textContent('main');
      expect(text.includes('Version 2') && text.includes('Punctuality added'), 'the recipient is not told what changed');
      await checkPage(r, 'recipient view of version 2', 'recipient-version');
      await r.click('button:has-text("I Acknowledge")');
      expect((await r.textContent('main')).includes('Thank You!'), 'no thank-you page for version 2');
      await recipientContext.close();
    });

    await step('settings: SMTP and webhooks are saved through the page, then Notify All reaches both peers', async () => {
      await page.goto(`${base}/admin/settings`);
      await checkPage(page, 'settings', 'settings');
      await page.check('input[name=email_provider][value=smtp]');
      expect(await page.isVisible('#smtp_host'), 'choosing SMTP did not show its panel');
      await page.fill('#smtp_host', '127.0.0.1');
      await page.fill('#smtp_port', String(smtp.port));
      await page.fill('#smtp_from_address', 'veridy@example.org');
      await page.fill('#slack_webhook_url', hooks.url('/services/T0/B0/secret'));
      await page.fill('#organisation_name', 'Acme Corp');
      await page.fill('#sender_name', 'Zoë at Acme');
      await page.fill('#contact_address', 'policies@acme.example');
      await page.click('button:has-text("Save Settings")');
      await page.waitForURL(`${base}/admin/settings`);
      expect(/saved/i.test(await flashText(page)), `settings not saved: ${await flashText(page)}`);
      expect(await page.inputValue('#smtp_host') === '127.0.0.1', 'the SMTP host was not kept');

      await page.goto(state.status);
      await page.click('button:has-text("Notify All")');
      await page.waitForURL(state.status);
      expect(state.lastDialog === 'Send to 3 people now? 3 by e-mail, 3 Slack posts (1 naming them).', `Notify All asked: ${state.lastDialog}`);
      const flash = await flashText(page);
      expect(/sent|notified|notification/i.test(flash), `no outcome shown: ${flash}`);
      const mails = smtp.messages();
      expect(mails.length === 3, `the SMTP peer received ${mails.length} messages`);
      expect(mails.some((m) => m.to.includes('ivy@example.org') && m.content.includes('/doc/code-of-conduct?t=')), 'no personal link mailed to Ivy');
      expect(hooks.received.some((h) => h.body.includes('ivy')), `the webhook peer received ${JSON.stringify(hooks.received)}`);
      const mail = mails.find((m) => m.to.includes('ivy@example.org')).content;
      expect(mail.includes('From: =?utf-8?q?Zo=C3=AB_at_Acme?= <veridy@example.org>'), `no sender name: ${mail.slice(0, 600)}`);
      expect(mail.includes('Reply-To: policies@acme.example'), 'no Reply-To');
      expect(mail.includes('Subject: Acme Corp: '), 'the subject does not name the organisation');
      // The mail's HTML as a mail client shows it: at phone and desktop width nothing is wider
      // than the window.
      const mailView = await browser.newPage();
      await mailView.setContent(htmlPartOf(mail));
      for (const width of [390, 800]) {
        await mailView.setViewportSize({ width, height: 900 });
        const overflow = await mailView.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        expect(overflow <= 0, `the mail is ${overflow}px wider than a ${width}px window`);
        await mailView.screenshot({ path: path.join(shotDir, `mail-notification-${width}.png`), fullPage: true });
      }
      expect((await mailView.textContent('body')).includes('Hello Ivy'), 'the mail does not greet the recipient');
      await mailView.close();
      await checkPage(page, 'status after notifying');

      // The saved e-mail settings, tried from the page: the message goes to the administrator.
      await page.goto(`${base}/admin/settings`);
      await page.click('button:has-text("Send test e-mail")');
      await page.waitForURL(`${base}/admin/settings`);
      const tested = await flashText(page);
      expect(tested.includes(`Test e-mail sent to ${ADMIN.email} through 127.0.0.1:${smtp.port}`), `test e-mail: ${tested}`);
      expect(smtp.messages().some((m) => m.to.includes(ADMIN.email)), 'the test e-mail did not arrive');
      await checkPage(page, 'settings after a test e-mail');
      // The board: a progress row per document with its bar, and numbers that open the status
      // page filtered to the people they count.
      await page.goto(`${base}/admin`);
      const progress = page.locator('.progress-row', { hasText: 'Code of Conduct' });
      const bar = progress.locator('progress');
      const percent = await bar.getAttribute('value');
      expect((await progress.textContent()).includes(`${percent}%`), 'the bar has no percentage beside it');
      expect((await page.textContent('main')).match(/#\d+ [0-9a-f]{64}/) === null, 'the dashboard still shows the chain head');
      await checkPage(page, 'dashboard with activity', 'dashboard-activity');
      await progress.locator('a', { hasText: 'overdue' }).click();
      await page.waitForURL(`${base}/admin/documents/${state.uploadId}/status?status=overdue`);
      expect(await page.locator('nav[aria-label="Recipients by status"] [aria-current=page]').textContent() === 'Overdue (0)',
        'the status page does not show the overdue filter as the current one');
      expect((await page.textContent('main')).includes('No recipients match.'), 'the overdue filter shows recipients');
      // The chain head lives in the settings area, explained.
      await page.goto(`${base}/admin/settings`);
      await page.click('a:has-text("Audit Record")');
      await page.waitForURL(`${base}/admin/settings/audit`);
      expect(/#\d+ [0-9a-f]{64}/.test(await page.textContent('.chain-head')), 'the audit record shows no chain head');
      await checkPage(page, 'audit record', 'audit-record');
    });

    await step('a recipient on a phone: the mail link, must-open-first, the receipt checked with openssl, a renewed link, every error page', async () => {
      // A document that must be opened first, sent to everyone through the saved SMTP settings.
      await page.goto(`${base}/admin/documents/new`);
      await page.fill('#friendly_name', 'Fire Drill');
      await page.fill('#link_slug', 'fire-drill');
      await page.check('input[name=type][value=upload]');
      await page.setInputFiles('#upload', { name: 'drill.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4\n% fire drill\n') });
      await page.check('input[name=require_opening]');
      await page.click('main button[type=submit]');
      await page.waitForURL(/\/assign$/);
      await page.check('input[name=assign_all]');
      await page.click('button:has-text("Save Assignments")');
      await page.waitForURL(/\/status$/);
      const drillStatus = page.url();
      const before = smtp.messages().length;
      await page.click('button:has-text("Notify All")');
      await page.waitForURL(drillStatus);
      const mail = smtp.messages().slice(before).find((m) => m.to.includes('omar@example.org'));
      expect(mail, 'no notification mailed to Omar');
      // Without a base URL the mail names the host the notification was sent from, without its
      // port; the path and the token are what the recipient follows.
      const onServer = (href) => { const u = new URL(href.replace(/&amp;/g, '&')); return `${base}${u.pathname}${u.search}`; };
      const link = onServer(htmlPartOf(mail.content).match(/href="([^"]*\/doc\/fire-drill\?t=[^"]+)"/)[1]);

      const phone = await newContext(browser, { viewport: SIZES.phone, isMobile: true, hasTouch: true });
      const r = watch(await phone.newPage());
      await r.goto(link);
      expect((await r.textContent('main')).includes('Open the document first.'), 'the page does not say the document must be opened first');
      expect((await r.textContent('.document-box')).includes('PDF, 22 bytes'), 'the button does not name the type and size');
      await checkPage(r, 'recipient view on a phone (must open first)', 'recipient-must-open');
      expectStatus(r, 409);
      await r.click('button:has-text("I Acknowledge")');
      expect((await r.textContent('main')).includes('Please open the document before acknowledging it'), 'an early press was not explained');
      await checkPage(r, 'acknowledgment refused before opening');
      const [file] = await Promise.all([r.waitForEvent('popup'), r.click('a.document-open')]);
      await file.close().catch(() => {});
      await r.goto(link);
      expect((await r.textContent('main')).includes('You opened the document on'), 'the opening is not shown');
      await r.click('button:has-text("I Acknowledge")');
      expect((await r.textContent('main')).includes('Thank You!'), 'no thank-you page after opening');
      await checkPage(r, 'acknowledged on a phone', 'recipient-ack-phone');

      // The receipt, checked by openssl alone as the README says.
      const token = new URL(link).searchParams.get('t');
      const receipt = await (await r.request.get(`${base}/doc/fire-drill/receipt?t=${token}`)).text();
      const dir = fs.mkdtempSync(path.join(work, 'receipt-'));
      fs.writeFileSync(path.join(dir, 'key.pem'), await (await r.request.get(`${base}/.well-known/veridy-signing-key`)).text());
      const lines = receipt.split('\n');
      const signature = lines.at(-2).replace('signature: ', '');
      fs.writeFileSync(path.join(dir, 'signed.bin'), receipt.slice(0, receipt.lastIndexOf('signature: ')));
      fs.writeFileSync(path.join(dir, 'signature.bin'), Buffer.from(signature, 'hex'));
      const verify = (signed) => spawnSync('/usr/bin/openssl', ['pkeyutl', '-verify', '-pubin', '-inkey', 'key.pem', '-rawin', '-in', signed, '-sigfile', 'signature.bin'], { cwd: dir, encoding: 'utf8' });
      const verified = verify('signed.bin');
      expect(verified.status === 0 && verified.stdout.includes('Signature Verified Successfully'), `openssl: ${verified.stdout}${verified.stderr}`);
      fs.writeFileSync(path.join(dir, 'changed.bin'), receipt.slice(0, receipt.lastIndexOf('signature: ')).replace('recipient-name: Omar', 'recipient-name: Omer'));
      expect(verify('changed.bin').status !== 0, 'openssl accepted a changed receipt');

      // An expired link offers a new one, sent to the address on file.
      expectStatus(r, 401);
      await r.goto(`${base}/doc/fire-drill?t=${expiredToken(token)}`);
      expect((await r.textContent('main')).includes('o•••@example.org'), 'the renewal offer does not show the masked address');
      await checkPage(r, 'expired link with a renewal offer', 'recipient-renewal-offer');
      const sentBefore = smtp.messages().length;
      await r.click('button:has-text("Send me a new link")');
      expect((await r.textContent('main')).includes('Check Your E-mail'), 'no answer to the renewal');
      await checkPage(r, 'renewal requested', 'recipient-renewal-sent');
      let renewal;
      for (let i = 0; i < 100 && !renewal; i += 1) {
        renewal = smtp.messages().slice(sentBefore).find((m) => m.to.includes('omar@example.org'));
        if (!renewal) await new Promise((done) => setTimeout(done, 100));
      }
      expect(renewal && renewal.content.includes('Your new link to'), 'the new link was not mailed');
      const fresh = onServer(htmlPartOf(renewal.content).match(/href="([^"]*\/doc\/fire-drill\?t=[^"]+)"/)[1]);
      await r.goto(fresh);
      expect((await r.textContent('main')).includes('already acknowledged'), 'the new link does not open the page');

      // Every error page: its status, the recipient's layout, whom to write to, no sideways scroll.
      const tampered = token.slice(0, -3) + (token.endsWith('AAA') ? 'BBB' : 'AAA');
      const errors = [
        ['tampered link', `/doc/fire-drill?t=${tampered}`, 401, 'Invalid or Expired Link'],
        ['unknown document', '/doc/no-such-document?t=x', 404, 'Not Found (404)'],
        ['bad file token', `/f/fire-drill?t=${tampered}`, 401, 'Unauthorized (401)'],
        ['unknown page', '/nothing-here', 404, 'Cannot GET /nothing-here (404)'],
      ];
      for (const [what, target, status, text] of errors) {
        expectStatus(r, status);
        const res = await r.goto(`${base}${target}`);
        expect(res.status() === status, `${what} answered ${res.status()}`);
        expect((await r.textContent('main')).includes(text), `${what}: "${text}" is not on the page`);
        expect(await r.locator('.public-header').count() === 1, `${what}: not in the recipient's layout`);
        expect(await r.locator('main a[href="mailto:policies@acme.example"]').count() === 1, `${what}: no contact line`);
        await checkPage(r, `error page: ${what}`, `recipient-error-${status}`);
      }
      // Too many requests on one link: its own page.
      for (let i = 0; i < 30; i += 1) await r.request.get(`${base}/doc/fire-drill?t=${fresh.split('t=')[1]}`);
      expectStatus(r, 429);
      const limited = await r.goto(fresh);
      expect(limited.status() === 429, `the link limit answered ${limited.status()}`);
      expect((await r.textContent('main')).includes('Too Many Requests (429)'), 'no rate-limit page');
      expect(await r.locator('main a[href="mailto:policies@acme.example"]').count() === 1, 'rate limit: no contact line');
      await checkPage(r, 'error page: too many requests', 'recipient-error-429');
      await phone.close();

      await page.goto(drillStatus);
      const omar = page.locator('tr', { hasText: 'Omar Okafor' });
      expect(await omar.locator('.badge-success').count() === 1, 'Omar is not green');
      expect(/[A-Z][a-z]{2} \d{1,2}, \d{4}/.test(await omar.locator('td').nth(4).textContent()), 'the document opening is not on the status page');
      const csv = await (await page.request.get(drillStatus.replace(/\/status$/, '/export.csv'))).text();
      expect(csv.split('\r\n')[0].endsWith('Document First Opened,Document Openings'), `the export lacks the openings: ${csv.split('\r\n')[0]}`);
    });

    await step('archive, restore and purge a document and a user', async () => {
      await page.goto(`${base}/admin/documents`);
      await page.locator('tr', { hasText: 'Information Security Handbook' }).locator('button:has-text("Archive")').click();
      await page.waitForURL(`${base}/admin/documents`);
      await page.goto(`${base}/admin/users`);
      await page.locator('tr', { hasText: 'Omar Okafor' }).locator('button:has-text("Archive")').click();
      await page.waitForURL(`${base}/admin/users`);
      await page.goto(`${base}/admin/archive`);
      await checkPage(page, 'archive', 'archive');
      await page.locator('tr', { hasText: 'Information Security Handbook' }).locator('button:has-text("Restore")').click();
      await page.waitForURL(`${base}/admin/archive`);
      expect((await flashText(page)).includes('Document restored'), 'not restored');
      await page.locator('tr', { hasText: 'Omar Okafor' }).locator('button:has-text("Delete Permanently")').click();
      await page.waitForURL(`${base}/admin/archive`);
      expect((await flashText(page)).includes('User permanently deleted'), 'not purged');
      await page.goto(`${base}/admin/documents`);
      await page.locator('tr', { hasText: 'Information Security Handbook' }).locator('button:has-text("Archive")').click();
      await page.goto(`${base}/admin/archive`);
      await page.locator('tr', { hasText: 'Information Security Handbook' }).locator('button:has-text("Delete Permanently")').click();
      await page.waitForURL(`${base}/admin/archive`);
      expect((await flashText(page)).includes('Document permanently deleted'), 'not purged');
      await checkPage(page, 'archive after purging');
    });

    await step('password change, then sign-in with the new password', async () => {
      await page.goto(`${base}/admin/password`);
      expect((await page.title()).startsWith('Change Password'), `title is "${await page.title()}"`);
      await checkPage(page, 'password', 'password');
      await page.fill('#current_password', ADMIN.password);
      await page.fill('#new_password', NEW_PASSWORD);
      await page.fill('#confirm_password', NEW_PASSWORD);
      await page.click('button:has-text("Change Password")');
      await page.waitForURL(`${base}/admin`);
      expect((await flashText(page)).includes('Password updated'), 'no confirmation');
      await page.click('text=Logout');
      await page.waitForURL(`${base}/admin/login`);
      await checkPage(page, 'sign-in', 'login');
      await page.fill('#email', ADMIN.email);
      await page.fill('#password', NEW_PASSWORD);
      await page.click('main button[type=submit]');
      await page.waitForURL(`${base}/admin`);
    });

    await step('dark mode: the toggle switches, is remembered, and is reachable early in the tab order', async () => {
      await page.goto(`${base}/admin/documents`);
      await page.click('.theme-toggle');
      expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme-mode')) === 'dark', 'not dark');
      await page.reload();
      expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme-mode')) === 'dark', 'not remembered');
      await page.screenshot({ path: path.join(shotDir, 'documents-desktop-dark-toggle.png'), fullPage: true });
      await page.keyboard.press('Tab');
      const first = await page.evaluate(() => document.activeElement?.textContent?.trim());
      expect(first === 'Skip to content', `the first tab stop is "${first}"`);
      await page.keyboard.press('Enter');
      const focusedMain = await page.evaluate(() => document.activeElement?.id);
      expect(focusedMain === 'main', `the skip link moved focus to "${focusedMain}"`);
      const tabStops = await page.evaluate(() => [...document.querySelectorAll('a[href], button, input:not([type=hidden]), select, textarea')]
        .filter((e) => e.offsetParent !== null).map((e) => e.className));
      expect(!String(tabStops.at(-1)).includes('theme-toggle'), 'the theme toggle ends the tab order');
      await page.click('.theme-toggle');
      expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme-mode')) === 'light', 'not light again');
    });

    await step('import: a CSV file is previewed with its error row, and written only on confirm', async () => {
      await page.goto(`${base}/admin/users`);
      await page.click('main a[href="/admin/users/import"]');
      await page.waitForURL(`${base}/admin/users/import`);
      await checkPage(page, 'import users', 'users-import');
      const csv = '\uFEFFname;email;groups\r\nPriya Raman;priya@example.org;"Sales, Field Team"\r\n' +
        'Bartholomew F.;bartholomew.featherstonehaugh@department-of-long-names.example.org;Sales\r\n' +
        'No Address;not an address;\r\n';
      await page.setInputFiles('#file', { name: 'people.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
      await page.click('main button[type=submit]');
      await page.waitForURL(/\/admin\/users\/import\/[0-9a-f]{32}$/);
      const counts = await Promise.all(['new', 'update', 'error'].map((k) => page.textContent(`#count-${k}`)));
      expect(counts.join(' ') === '1 1 1', `counts: ${counts.join(' ')}`);
      expect((await page.textContent('main')).includes('Email address is not valid'), 'the row error is not shown');
      await checkPage(page, 'import preview', 'users-import-preview');
      await page.click('button:has-text("Confirm Import")');
      await page.waitForURL(`${base}/admin/users`);
      const flash = await flashText(page);
      expect(flash.includes('Import finished: 1 created, 1 updated, 0 unchanged, 1 row with errors skipped'), `flash: ${flash}`);
      expect(await page.locator('tr', { hasText: 'Priya Raman' }).count() === 1, 'the new user is not listed');

      // An HR export: its department column mapped to groups on the preview, the rest ignored.
      await page.goto(`${base}/admin/users/import`);
      const hr = 'Employee No;Name;Email;Department\r\n1001;Priya Raman;priya@example.org;Field Team\r\n' +
        '1002;Quinn Ortega;quinn@example.org;Warehouse\r\n';
      await page.setInputFiles('#file', { name: 'hr-export.csv', mimeType: 'text/csv', buffer: Buffer.from(hr) });
      await page.click('main button[type=submit]');
      await page.waitForURL(/\/admin\/users\/import\/[0-9a-f]{32}$/);
      expect((await page.textContent('#ignored-columns')) === 'Employee No, Department', 'the ignored columns are not listed');
      await page.selectOption('#group-column', { label: 'Department' });
      await page.click('button:has-text("Show Groups")');
      await page.waitForURL(/\?group=3$/);
      const plan = await page.textContent('#group-plan');
      expect(plan.includes('Warehouse: new group, 1 member') && plan.includes('Field Team: 0 new members'), `group plan: ${plan}`);
      await checkPage(page, 'import preview with groups', 'users-import-groups');
      await page.click('button:has-text("Confirm Import")');
      await page.waitForURL(`${base}/admin/users`);
      const imported = await flashText(page);
      expect(imported.includes('Import finished: 1 created, 0 updated, 1 unchanged'), `flash: ${imported}`);
      await page.goto(`${base}/admin/groups`);
      expect(await page.locator('tr', { hasText: 'Warehouse' }).count() === 1, 'the department did not become a group');
    });

    await step('groups: joined on the user form, refused and renamed on the groups page, assigned live and removed on the assign page', async () => {
      await page.goto(`${base}/admin/users`);
      await page.locator('tr', { hasText: 'Ivy Example' }).locator('text=Edit').click();
      await page.fill('#groups', 'Field Sales, night shift');
      await page.click('button:has-text("Update User")');
      await page.waitForURL(`${base}/admin/users`);
      const ivy = await page.locator('tr', { hasText: 'Ivy Example' }).textContent();
      expect(ivy.includes('Field Sales, night shift'), `the row shows: ${ivy}`);
      await page.goto(`${base}/admin/groups`);
      await page.fill('#group-name', 'FIELD SALES');
      await page.click('button:has-text("Create Group")');
      expect((await flashText(page)).includes('Another group already has this name'), `no refusal: ${await flashText(page)}`);
      expect(await page.inputValue('#group-name') === 'FIELD SALES', 'the refused name was lost');
      await checkPage(page, 'groups', 'groups');
      await page.locator('tr', { hasText: 'night shift' }).locator('text=Rename').click();
      await checkPage(page, 'rename group');
      await page.fill('#name', 'Night Shift');
      await page.click('button:has-text("Rename Group")');
      await page.waitForURL(`${base}/admin/groups`);
      await page.locator('tr', { hasText: 'Field Sales' }).locator('text=1 member').click();
      await page.waitForURL(/\/admin\/users\?group=/);
      const members = await page.textContent('main');
      expect(members.includes('Ivy Example') && !members.includes('Bartholomew'), 'the list is not narrowed to the group');
      await checkPage(page, 'users of a group', 'users-group');

      await page.goto(state.uploadAssign);
      const fieldSales = page.locator('label.check-row', { hasText: 'Field Sales' }).locator('input');
      await fieldSales.check();
      // Taking a document away is folded out of the way of assigning it.
      expect(!(await page.locator('button:has-text("Remove Ticked Groups")').isVisible()), 'removal is not folded away');
      await page.click('summary:has-text("Remove groups")');
      await Promise.all([page.waitForNavigation(), page.click('button:has-text("Remove Ticked Groups")')]);
      expect((await flashText(page)).includes('Removed 1 recipient of Field Sales'), `flash: ${await flashText(page)}`);
      await fieldSales.check();
      await page.check('input[name=live]');
      await Promise.all([page.waitForNavigation(), page.click('button:has-text("Assign Groups")')]);
      expect((await flashText(page)).includes('Assigned 1 recipient of Field Sales'), `flash: ${await flashText(page)}`);
      expect(await page.locator('text=Live for').count() === 1, 'the live group is not shown');
      await checkPage(page, 'assign with groups', 'assign-groups');
      await Promise.all([page.waitForNavigation(), page.click('button:has-text("Stop Live")')]);
      expect((await flashText(page)).includes('existing assignments are kept'), `flash: ${await flashText(page)}`);
    });

    await step('a rollout to 200: import with departments, assign by search and by two groups with one due date, confirm and send, remind the pending in bulk, follow the dashboard', async () => {
      // 200 people from an HR export, its department column mapped to two new groups.
      const rows = ['Employee No;Name;Email;Department'];
      for (let i = 0; i < 200; i++) {
        const n = String(i).padStart(3, '0');
        rows.push(`${5000 + i};Rollout Person ${n};rollout${n}@example.org;${i < 100 ? 'Rollout North' : 'Rollout South'}`);
      }
      await page.goto(`${base}/admin/users/import`);
      await page.setInputFiles('#file', { name: 'rollout.csv', mimeType: 'text/csv', buffer: Buffer.from(rows.join('\r\n') + '\r\n') });
      await page.click('main button[type=submit]');
      await page.waitForURL(/\/admin\/users\/import\/[0-9a-f]{32}$/);
      await page.selectOption('#group-column', { label: 'Department' });
      await page.click('button:has-text("Show Groups")');
      await page.waitForURL(/\?group=3$/);
      await page.click('button:has-text("Confirm Import")');
      await page.waitForURL(`${base}/admin/users`);
      expect((await flashText(page)).includes('200 created'), `import: ${await flashText(page)}`);
      await page.goto(`${base}/admin/users?q=rollout`);
      await checkPage(page, 'users with bulk actions (200 found)', 'users-bulk');

      // The document, then the picker: a search, everyone shown ticked, one due date.
      await page.goto(`${base}/admin/documents/new`);
      await page.fill('#friendly_name', 'Rollout Policy');
      await page.check('input[name=type][value=link]');
      await page.fill('#link_target', 'https://intranet.example/rollout.pdf');
      await page.click('main button[type=submit]');
      await page.waitForURL(/\/assign$/);
      const assignURL = page.url();
      await page.fill('#q', 'Rollout Person 00');
      await page.click('button:has-text("Filter")');
      await page.waitForURL(/\?q=/);
      expect((await page.locator('input[name=user_ids]').count()) === 10, 'the search did not narrow the picker');
      await page.click('button:has-text("Select all shown")');
      expect((await page.textContent('[data-selected-count]')) === '10', `live count: ${await page.textContent('[data-selected-count]')}`);
      await page.fill('#due-date', '2031-06-30');
      await checkPage(page, 'assign page searched', 'assign-search');
      await page.click('button:has-text("Save Assignments")');
      await page.waitForURL(/\/status$/);
      expect((await flashText(page)).includes('Assignments updated: 10 added, 0 removed'), `save: ${await flashText(page)}`);

      // Both groups at once, with one due date: everyone else is assigned once.
      await page.goto(assignURL);
      for (const name of ['Rollout North', 'Rollout South']) {
        await page.locator('label.check-row', { hasText: name }).locator('input').check();
      }
      await page.fill('#group-due', '2031-06-30');
      await Promise.all([page.waitForNavigation(), page.click('button:has-text("Assign Groups")')]);
      expect((await flashText(page)).includes('Assigned 190 recipients of Rollout North and Rollout South'), `groups: ${await flashText(page)}`);

      // Confirm and send: the question names whom and over what; then the run's progress.
      await page.goto(assignURL.replace(/\/assign$/, '/status'));
      const statusURL = page.url();
      await page.click('button:has-text("Notify Pending")');
      await page.waitForURL(/\/status/);
      expect(state.lastDialog.startsWith('Send to 200 people now? 200 by e-mail'), `Notify Pending asked: ${state.lastDialog}`);
      expect(/notif|sending/i.test(await flashText(page)), `no outcome: ${await flashText(page)}`);

      // Everyone pending, beyond the page shown, reminded in one action that asks with its count.
      await page.goto(statusURL);
      await page.click('button:has-text("Select all on this page")');
      expect((await page.textContent('[data-selected-count]')) === '100', `page selection: ${await page.textContent('[data-selected-count]')}`);
      await page.check('input[name=scope][value=matching]');
      await checkPage(page, 'status page with a selection (200 recipients)', 'status-bulk');
      await Promise.all([page.waitForNavigation(), page.click('button:has-text("Send Reminder Now")')]);
      expect(state.lastDialog === 'Send a reminder now to 200 selected recipients? Those who have acknowledged are skipped.', `remind asked: ${state.lastDialog}`);
      expect((await flashText(page)).includes('Reminder queued for 200 recipients'), `remind: ${await flashText(page)}`);

      // The dashboard's progress row and its links lead to the filtered status page.
      await page.goto(`${base}/admin`);
      const row = page.locator('.progress-row', { hasText: 'Rollout Policy' });
      expect(await row.count() === 1, 'no progress row for the document');
      await checkPage(page, 'dashboard with a rollout', 'dashboard-rollout');
      await Promise.all([page.waitForNavigation(), row.locator('a[href*="status="]').first().click()]);
      expect(/\/status\?status=/.test(page.url()), `the link led to ${page.url()}`);

      // On a phone: one compact header row whose menu opens, and the bulk bar within reach.
      await page.setViewportSize(SIZES.phone);
      await page.goto(statusURL);
      const header = await page.locator('header.nav').boundingBox();
      expect(header.height < 80, `the phone header is ${header.height}px tall`);
      expect(!(await page.locator('.nav-links').isVisible()), 'the menu is not folded on a phone');
      await page.click('[data-nav-toggle]');
      expect(await page.locator('.nav-link', { hasText: 'Documents' }).isVisible(), 'the menu did not open');
      await page.click('button:has-text("Select all on this page")');
      expect((await page.textContent('[data-selected-count]')) === '100', 'the bulk bar is out of reach on a phone');
      await page.setViewportSize(SIZES.desktop);
    });

    await step('forgot password: the link mailed to the SMTP peer sets a new password, which signs in', async () => {
      // A reset link is made from the base URL only.
      await page.goto(`${base}/admin/settings`);
      await page.fill('#base_url', base);
      await page.click('button:has-text("Save Settings")');
      await page.waitForURL(`${base}/admin/settings`);
      const context = await newContext(browser);
      const p = watch(await context.newPage());
      await p.goto(`${base}/admin/login`);
      await p.click('text=Forgot password?');
      await p.waitForURL(`${base}/admin/forgot-password`);
      await checkPage(p, 'forgot password', 'forgot-password');
      const before = smtp.messages().length;
      await p.fill('#email', ADMIN.email);
      await p.click('main button[type=submit]');
      expect((await p.textContent('main')).includes('a link is on its way'), 'no answer to the request');
      let mail;
      for (let i = 0; i < 100 && !mail; i += 1) {
        mail = smtp.messages().slice(before).find((m) => m.to.includes(ADMIN.email));
        if (!mail) await new Promise((done) => setTimeout(done, 100));
      }
      expect(mail, 'the link was not mailed');
      const href = htmlPartOf(mail.content).match(/href="([^"]*\/admin\/set-password\?t=[^"]+)"/)[1];
      await p.goto(href.replace(/&amp;/g, '&'));
      await checkPage(p, 'choose a new password', 'set-password');
      await p.fill('#new_password', 'a third password here');
      await p.fill('#confirm_password', 'a third password here');
      await p.click('main button[type=submit]');
      await p.waitForURL(/\/admin\/login\?email=/);
      expect((await flashText(p)).includes('Password set.'), `flash: ${await flashText(p)}`);
      await p.fill('#password', 'a third password here');
      await p.click('main button[type=submit]');
      await p.waitForURL(`${base}/admin`);
      await context.close();
    });

    await step('no page sent anything but its own scripts, styles and images', async () => {
      const res = await page.request.get(`${base}/admin/login`);
      const csp = res.headers()['content-security-policy'] ?? '';
      expect(/script-src 'self'/.test(csp) && /default-src 'none'|default-src 'self'/.test(csp), `policy: "${csp}"`);
      expect(!/unsafe-inline|unsafe-eval/.test(csp), `policy allows inline code: "${csp}"`);
    });
    await adminContext.close();
  } finally {
    await browser.close();
    await server.stop();
    smtp.stop();
    hooks.stop();
    fs.rmSync(work, { recursive: true, force: true });
    console.log(`screenshots: ${shotDir}`);
    console.log(`browser journeys took ${((Date.now() - started) / 1000).toFixed(1)} s`);
  }
}

try {
  await main();
} catch (e) {
  report(false, 'browser journeys', e.stack ?? String(e));
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
