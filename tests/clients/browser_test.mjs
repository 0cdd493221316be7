// Drives Debian's Chromium through the example archive served by the real
// binary, the way a reader would: open the start line's address, let the page
// pull its stylesheet, image and script, browse a directory listing, reload,
// and play a video that the browser can only fetch in byte ranges.
//
// Usage: node browser_test.mjs SERVER_BINARY SOURCE_DIR
// (or VESKARA_SERVER and VESKARA_SOURCE_DIR in the environment).
//
// Exits 0 when every check passes, 1 when one fails, and 77 (which ctest
// reports as skipped) when Chromium or playwright-core is not installed.
//
// fixtures/clip.webm is a 3 s, 160x120 VP8 test pattern with a keyframe every
// half second, so that a seek lands near a keyframe; it was made once with
//   ffmpeg -f lavfi -i testsrc=size=160x120:rate=24:duration=3 \
//     -c:v libvpx -b:v 80k -g 12 -keyint_min 12 -auto-alt-ref 0 -an clip.webm

import {spawn} from 'node:child_process';
import {once} from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const kSkip = 77;
const kChromium = '/usr/bin/chromium';
const kHere = path.dirname(fileURLToPath(import.meta.url));

// Every wait below is a safety net against a hang, never a measurement: a
// check passes or fails on what the browser saw, not on how long it took.
const kSafetyMs = 30000;

const serverPath = process.argv[2] ?? process.env.VESKARA_SERVER;
const sourceDir = process.argv[3] ?? process.env.VESKARA_SOURCE_DIR;
if (!serverPath || !sourceDir) {
  console.error('usage: node browser_test.mjs SERVER_BINARY SOURCE_DIR');
  process.exit(2);
}
// The server runs inside the served tree, so a relative path would miss.
const serverBinary = path.resolve(serverPath);

if (!fs.existsSync(kChromium)) {
  console.log(`SKIP: ${kChromium} is not installed`);
  process.exit(kSkip);
}
let chromium;
try {
  ({chromium} = await import('playwright-core'));
} catch {
  console.log(`SKIP: playwright-core is not installed (npm ci --prefix ${kHere})`);
  process.exit(kSkip);
}

// ---------------------------------------------------------------------------
// The served tree: a copy of the example archive plus a page with a video, so
// that the repository's archive stays as small as its README promises.

const kVideoPage = `<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title>Test pattern</title>
  <link rel="stylesheet" href="style.css">
</head>
<body>
  <video id="clip" src="clip.webm" preload="auto" muted controls
         width="160" height="120"></video>
</body>
</html>
`;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'veskara-browser-'));
const root = path.join(scratch, 'archive');
const profile = path.join(scratch, 'profile');
fs.cpSync(path.join(sourceDir, 'examples', 'archive'), root, {recursive: true});
fs.copyFileSync(path.join(kHere, 'fixtures', 'clip.webm'),
                path.join(root, 'clip.webm'));
fs.writeFileSync(path.join(root, 'video.html'), kVideoPage);
fs.mkdirSync(profile);

// ---------------------------------------------------------------------------
// Cleanup on every way out: the server is killed and the browser closed
// whether the checks pass, fail or throw, or ctest ends the run with a signal.

let server = null;
let context = null;

function killServer() {
  if (server && server.exitCode === null && server.signalCode === null) {
    server.kill('SIGKILL');
  }
}

async function cleanUp() {
  if (context) {
    await context.close().catch(() => {});
    context = null;
  }
  killServer();
  fs.rmSync(scratch, {recursive: true, force: true});
}

process.on('exit', killServer);
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    killServer();
    fs.rmSync(scratch, {recursive: true, force: true});
    process.exit(1);
  });
}

// Starts the server inside the tree and resolves with the address its start
// line names, or rejects with what it wrote instead.
function startServer() {
  server = spawn(serverBinary, [], {cwd: root, stdio: ['ignore', 'ignore', 'pipe']});
  const startLine =
      /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} Starting server, listening at (http:\/\/127\.0\.0\.1:(\d+)\/index\.html)$/;
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(
        () => reject(new Error(`no start line; stderr so far: ${JSON.stringify(text)}`)),
        kSafetyMs);
    server.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    server.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`server exited (${code ?? signal}) before its start line; ` +
                       `stderr: ${JSON.stringify(text)}`));
    });
    server.stderr.setEncoding('utf8');
    server.stderr.on('data', (chunk) => {
      text += chunk;
      const newline = text.indexOf('\n');
      if (newline < 0) return;
      clearTimeout(timer);
      const match = startLine.exec(text.slice(0, newline));
      if (!match) {
        reject(new Error(`first stderr line is not the start line: ${
            JSON.stringify(text.slice(0, newline))}`));
        return;
      }
      resolve({startUrl: match[1], port: Number(match[2])});
    });
  });
}

// ---------------------------------------------------------------------------
// Checks run in order, each printing its outcome. A failed check does not stop
// the later ones unless they cannot run without it.

let passed = 0;
let failed = 0;

async function check(name, body) {
  try {
    await body();
    passed += 1;
    console.log(`ok - ${name}`);
    return true;
  } catch (err) {
    failed += 1;
    console.log(`not ok - ${name}\n    ${String(err?.stack ?? err).replace(/\n/g, '\n    ')}`);
    return false;
  }
}

function expect(condition, message) {
  if (!condition) throw new Error(message);
}

function expectEqual(actual, expected, what) {
  if (actual !== expected) {
    throw new Error(`${what}: got ${JSON.stringify(actual)}, want ${JSON.stringify(expected)}`);
  }
}

// The width recorded in a PNG's IHDR chunk, which follows the 8-byte
// signature and the chunk's length and type.
function pngWidth(file) {
  const bytes = fs.readFileSync(file);
  expectEqual(bytes.subarray(12, 16).toString('latin1'), 'IHDR', 'PNG first chunk');
  return bytes.readUInt32BE(16);
}

// Collects the responses the page sees while `action` runs.
async function responsesDuring(page, action) {
  const seen = [];
  const listener = (response) => seen.push(response);
  page.on('response', listener);
  try {
    await action();
  } finally {
    page.off('response', listener);
  }
  return seen;
}

function describe(responses) {
  return responses.map((r) => `${r.status()} ${r.url()}`).join(', ');
}

async function run() {
  let address;
  const started = await check('server starts and writes its start line', async () => {
    address = await startServer();
  });
  if (!started) return;
  const base = `http://127.0.0.1:${address.port}`;

  // A profile of its own in the scratch directory, so that no cache or
  // setting of an earlier run can answer in the server's place.
  context = await chromium.launchPersistentContext(profile, {
    executablePath: kChromium,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
      '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
    ],
  });
  const page = context.pages()[0] ?? await context.newPage();
  page.setDefaultTimeout(kSafetyMs);

  // The start line names /index.html; the browser must end up on "/" after
  // the server's redirect, with the start page shown.
  let landed = false;
  await check('the start line\'s address redirects to "/"', async () => {
    const response = await page.goto(address.startUrl, {waitUntil: 'load'});
    expect(response, 'no response for the start page');
    expectEqual(page.url(), `${base}/`, 'address after the redirect');
    expectEqual(response.status(), 200, 'status of "/"');
    const redirect = await response.request().redirectedFrom()?.response();
    expect(redirect, 'the browser followed no redirect');
    expectEqual(redirect.url(), address.startUrl, 'redirected address');
    expectEqual(redirect.status(), 301, 'redirect status');
    expectEqual(await page.title(), 'Harbour Survey Archive', 'page title');
    landed = true;
  });

  if (landed) {
    // Both values come only from style.css: without it the body is
    // transparent and headings are black.
    await check('the stylesheet is applied', async () => {
      const styles = await page.evaluate(() => ({
        background: getComputedStyle(document.body).backgroundColor,
        heading: getComputedStyle(document.querySelector('h1')).color,
      }));
      expectEqual(styles.background, 'rgb(250, 244, 230)', 'body background');
      expectEqual(styles.heading, 'rgb(36, 98, 140)', 'h1 colour');
    });

    await check('the logo is decoded at the PNG\'s own width', async () => {
      const want = pngWidth(path.join(root, 'images', 'logo.png'));
      const got = await page.evaluate(async () => {
        const img = document.querySelector('header img');
        await img.decode();
        return img.naturalWidth;
      });
      expect(got > 0, 'naturalWidth is 0: the image was not decoded');
      expectEqual(got, want, 'naturalWidth');
    });

    await check('the script ran and filled the status line', async () => {
      await page.waitForFunction(
          () => document.getElementById('status').classList.contains('ready'));
      const text = await page.textContent('#status');
      expect(text.startsWith('The script ran:'), `status line reads ${JSON.stringify(text)}`);
      expect(text.includes(`127.0.0.1:${address.port}`),
             `status line does not name the server: ${JSON.stringify(text)}`);
    });
  }

  // files/ has no index.html, so the server lists it; the browser must be
  // able to follow each link, including one whose name needs escaping.
  let listed = false;
  await check('the link to files/ opens its listing', async () => {
    if (!landed) await page.goto(`${base}/`);
    await Promise.all([page.waitForURL(`${base}/files/`), page.click('a[href="files/"]')]);
    const names = await page.$$eval('pre a', (links) => links.map((a) => a.textContent));
    expectEqual(JSON.stringify(names),
                JSON.stringify(['README', 'café.txt', 'notes 2024.txt', 'tides.csv']),
                'listed names');
    listed = true;
  });

  if (listed) {
    for (const name of ['café.txt', 'notes 2024.txt']) {
      await check(`the listing's link to "${name}" opens the file and back`, async () => {
        const want = fs.readFileSync(path.join(root, 'files', name), 'utf8');
        const [response] = await Promise.all([
          page.waitForNavigation(),
          page.getByRole('link', {name, exact: true}).click(),
        ]);
        expectEqual(page.url(), `${base}/files/${encodeURIComponent(name)}`, 'file address');
        expectEqual(response.status(), 200, 'status');
        expectEqual(response.headers()['content-type'], 'text/plain; charset=utf-8',
                    'Content-Type');
        // The browser decodes the text with the charset the server named, so
        // the accented letter survives only if that label is right.
        const shown = await page.evaluate(() => document.body.innerText);
        expectEqual(shown.trimEnd(), want.trimEnd(), 'text shown');
        await page.goBack();
        expectEqual(page.url(), `${base}/files/`, 'address after going back');
        expect(await page.locator('pre a').count() === 4, 'the listing is not shown again');
      });
    }
  }

  // A reload asks the server again with the validator it was sent; an
  // unchanged document must be confirmed with 304, not sent again. Chromium
  // reports a revalidated document to page.on('response') with the status of
  // its cached copy (200), so the wire is watched through the DevTools
  // protocol instead: its "extra info" events carry the headers exactly as
  // they were sent and the status line exactly as the server wrote it.
  await check('a reload revalidates the document with 304', async () => {
    const indexMtime = fs.statSync(path.join(root, 'index.html')).mtime;
    const lastModified = new Date(Math.floor(indexMtime.getTime() / 1000) * 1000).toUTCString();
    await page.goto(`${base}/`, {waitUntil: 'load'});

    const cdp = await context.newCDPSession(page);
    const urls = new Map();
    const sentHeaders = new Map();
    const statusLines = new Map();
    cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url));
    cdp.on('Network.requestWillBeSentExtraInfo', (e) => sentHeaders.set(e.requestId, e.headers));
    cdp.on('Network.responseReceivedExtraInfo', (e) => {
      statusLines.set(e.requestId, (e.headersText ?? '').split('\r\n')[0]);
    });
    await cdp.send('Network.enable');
    try {
      await page.reload({waitUntil: 'load'});
    } finally {
      await cdp.detach();
    }

    const onWire = [...statusLines].map(([id, line]) => ({
      url: urls.get(id), line, headers: sentHeaders.get(id) ?? {},
    }));
    const summary = onWire.map((r) => `${r.line} for ${r.url}`).join('; ');
    const reloaded = onWire.find((r) => r.url === `${base}/`);
    expect(reloaded, `the reload did not reach the server for "/"; seen: ${summary}`);
    expectEqual(reloaded.headers['If-Modified-Since'] ?? reloaded.headers['if-modified-since'],
                lastModified, 'If-Modified-Since of the reload');
    expectEqual(reloaded.line, 'HTTP/1.1 304 Not Modified', 'status line for "/"');
    for (const r of onWire.filter((x) => x.line.includes(' 304 '))) {
      expect(r.headers['If-Modified-Since'] ?? r.headers['if-modified-since'],
             `304 for ${r.url} answered a request without If-Modified-Since`);
    }
    console.log(`    on the wire: ${summary}`);
    // The page rebuilt from the revalidated copy is still whole.
    expectEqual(await page.title(), 'Harbour Survey Archive', 'title after reload');
    await page.waitForFunction(
        () => document.getElementById('status').classList.contains('ready'));
  });

  // Chromium asks for media in byte ranges; the clip must arrive through 206
  // answers, play, and seek to a later point.
  await check('the video loads through 206 answers and seeks', async () => {
    const clipUrl = `${base}/clip.webm`;
    const clipSize = fs.statSync(path.join(root, 'clip.webm')).size;
    const seen = await responsesDuring(page, async () => {
      await page.goto(`${base}/video.html`, {waitUntil: 'load'});
      await page.waitForFunction(() => document.getElementById('clip').readyState >= 2);
      const seek = await page.evaluate(async () => {
        const video = document.getElementById('clip');
        const target = video.duration - 0.75;
        const seeked = new Promise((resolve, reject) => {
          video.addEventListener('seeked', resolve, {once: true});
          video.addEventListener('error', () => reject(new Error(
              `media error ${video.error?.code}: ${video.error?.message}`)), {once: true});
        });
        video.currentTime = target;
        await seeked;
        return {
          target,
          currentTime: video.currentTime,
          readyState: video.readyState,
          width: video.videoWidth,
        };
      });
      expect(seek.target > 1, `duration too short to seek: ${JSON.stringify(seek)}`);
      expect(Math.abs(seek.currentTime - seek.target) < 0.01,
             `the seek did not land: ${JSON.stringify(seek)}`);
      expect(seek.readyState >= 2, `no frame at the new position: ${JSON.stringify(seek)}`);
      expectEqual(seek.width, 160, 'videoWidth');
    });
    const clip = seen.filter((r) => r.url() === clipUrl);
    expect(clip.length > 0, `the clip was never fetched; responses: ${describe(seen)}`);
    for (const response of clip) {
      expectEqual(response.status(), 206, `status of a clip response`);
      const range = response.headers()['content-range'] ?? '';
      const match = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(range);
      expect(match, `Content-Range ${JSON.stringify(range)}`);
      expectEqual(Number(match[3]), clipSize, 'complete length in Content-Range');
      expect((await response.request().allHeaders()).range,
             'a 206 answered a request without Range');
    }
    console.log(`    clip: ${clip.map((r) => r.headers()['content-range']).join(', ')}`);
  });
}

try {
  await run();
} catch (err) {
  failed += 1;
  console.log(`not ok - unexpected failure\n    ${err?.stack ?? err}`);
} finally {
  await cleanUp();
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
