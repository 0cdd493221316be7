// Drives a real browser through the example archive served by the real
// binary, the way a reader would: open the start line's address, let the page
// pull its stylesheet, image and script, browse a directory listing, open a
// page written in ISO-8859-1, reload, and play a video that the browser can
// only fetch in byte ranges. The same checks run in Chromium and in Firefox
// (browser_engines.mjs).
//
// Usage: node browser_test.mjs ENGINE SERVER_BINARY SOURCE_DIR
// with ENGINE chromium or firefox (or VESKARA_BROWSER, VESKARA_SERVER and
// VESKARA_SOURCE_DIR in the environment).
//
// Exits 0 when every check passes, 1 when one fails, and 77 (which ctest
// reports as skipped) when the browser or its driver is not installed.
//
// fixtures/clip.webm is a 3 s, 160x120 VP8 test pattern with a keyframe every
// half second, so that a seek lands near a keyframe; it was made once with
//   ffmpeg -f lavfi -i testsrc=size=160x120:rate=24:duration=3 \
//     -c:v libvpx -b:v 80k -g 12 -keyint_min 12 -auto-alt-ref 0 -an clip.webm

import {spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {engineNames, MissingEngine, openEngine} from './browser_engines.mjs';

const kSkip = 77;
const kHere = path.dirname(fileURLToPath(import.meta.url));

// Every wait below is a safety net against a hang, never a measurement: a
// check passes or fails on what the browser saw, not on how long it took.
const kSafetyMs = 30000;

const engineName = process.argv[2] ?? process.env.VESKARA_BROWSER;
const serverPath = process.argv[3] ?? process.env.VESKARA_SERVER;
const sourceDir = process.argv[4] ?? process.env.VESKARA_SOURCE_DIR;
if (!engineNames.includes(engineName) || !serverPath || !sourceDir) {
  console.error(`usage: node browser_test.mjs {${engineNames.join(',')}} SERVER_BINARY SOURCE_DIR`);
  process.exit(2);
}
// The server runs inside the served tree, so a relative path would miss.
const serverBinary = path.resolve(serverPath);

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
const home = path.join(scratch, 'home');
fs.cpSync(path.join(sourceDir, 'examples', 'archive'), root, {recursive: true});
fs.copyFileSync(path.join(kHere, 'fixtures', 'clip.webm'),
                path.join(root, 'clip.webm'));
fs.writeFileSync(path.join(root, 'video.html'), kVideoPage);
fs.mkdirSync(profile);
fs.mkdirSync(home);

// ---------------------------------------------------------------------------
// Cleanup on every way out: the server is killed and the browser closed
// whether the checks pass, fail or throw, or ctest ends the run with a signal.

let server = null;
let engine = null;

function killServer() {
  if (server && server.exitCode === null && server.signalCode === null) {
    server.kill('SIGKILL');
  }
}

async function cleanUp() {
  if (engine) {
    await engine.close().catch(() => {});
    engine = null;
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

function describe(responses) {
  return responses.map((r) => `${r.status} ${r.url}`).join(', ');
}

// The page's address as a path of names, so that "cut&copy.txt" and
// "cut%26copy.txt" both name the file "cut&copy.txt".
function decodedPath(url) {
  return decodeURIComponent(new URL(url).pathname);
}

async function run() {
  let address;
  const started = await check('server starts and writes its start line', async () => {
    address = await startServer();
  });
  if (!started) return;
  const base = `http://127.0.0.1:${address.port}`;

  // The start line names /index.html; the browser must end up on "/" after
  // the server's redirect, with the start page shown.
  let landed = false;
  await check('the start line\'s address redirects to "/"', async () => {
    const response = await engine.goto(address.startUrl);
    expect(response, 'no response for the start page');
    expectEqual(engine.url(), `${base}/`, 'address after the redirect');
    expectEqual(response.status, 200, 'status of "/"');
    const redirect = response.redirectedFrom;
    expect(redirect, 'the browser followed no redirect');
    expectEqual(redirect.url, address.startUrl, 'redirected address');
    expectEqual(redirect.status, 301, 'redirect status');
    expectEqual(await engine.title(), 'Harbour Survey Archive', 'page title');
    landed = true;
  });

  if (landed) {
    // Both values come only from style.css: without it the body is
    // transparent and headings are black.
    await check('the stylesheet is applied', async () => {
      const styles = await engine.evaluate(() => ({
        background: getComputedStyle(document.body).backgroundColor,
        heading: getComputedStyle(document.querySelector('h1')).color,
      }));
      expectEqual(styles.background, 'rgb(250, 244, 230)', 'body background');
      expectEqual(styles.heading, 'rgb(36, 98, 140)', 'h1 colour');
    });

    await check('the logo is decoded at the PNG\'s own width', async () => {
      const want = pngWidth(path.join(root, 'images', 'logo.png'));
      const got = await engine.evaluate(async () => {
        const img = document.querySelector('header img');
        await img.decode();
        return img.naturalWidth;
      });
      expect(got > 0, 'naturalWidth is 0: the image was not decoded');
      expectEqual(got, want, 'naturalWidth');
    });

    await check('the script ran and filled the status line', async () => {
      await engine.waitFor(
          () => document.getElementById('status').classList.contains('ready'));
      const text = await engine.evaluate(() => document.getElementById('status').textContent);
      expect(text.startsWith('The script ran:'), `status line reads ${JSON.stringify(text)}`);
      expect(text.includes(`127.0.0.1:${address.port}`),
             `status line does not name the server: ${JSON.stringify(text)}`);
    });
  }

  // files/ has no index.html, so the server lists it; the browser must be
  // able to follow each link, including those whose names need escaping in
  // a URL ("é", " ") or in HTML ("&", which with "copy" after it would read
  // as the entity for "©").
  const listing = `${base}/files/`;
  const listedNames = ['README', 'café.txt', 'cut&copy.txt', 'notes 2024.txt', 'tides.csv'];
  const linkNames = () => engine.evaluate(
      () => [...document.querySelectorAll('pre a')].map((a) => a.textContent));
  let listed = false;
  await check('the link to files/ opens its listing', async () => {
    if (!landed) await engine.goto(`${base}/`);
    await engine.clickToNavigate('a[href="files/"]');
    expectEqual(engine.url(), listing, 'address of the listing');
    expectEqual(JSON.stringify(await linkNames()), JSON.stringify(listedNames), 'listed names');
    listed = true;
  });

  if (listed) {
    for (const name of ['café.txt', 'cut&copy.txt', 'notes 2024.txt']) {
      await check(`the listing's link to "${name}" opens the file and back`, async () => {
        // An earlier link that failed may have left the browser elsewhere.
        if (engine.url() !== listing) await engine.goto(listing);
        const want = fs.readFileSync(path.join(root, 'files', name), 'utf8');
        const response = await engine.clickLinkToNavigate(name);
        expectEqual(decodedPath(engine.url()), `/files/${name}`, 'file reached');
        expectEqual(response.status, 200, 'status');
        expectEqual(response.headers['content-type'], 'text/plain; charset=utf-8',
                    'Content-Type');
        // The browser decodes the text with the charset the server named, so
        // the accented letter survives only if that label is right.
        const shown = await engine.evaluate(() => document.body.innerText);
        expectEqual(shown.trimEnd(), want.trimEnd(), 'text shown');
        await engine.goBack();
        expectEqual(engine.url(), listing, 'address after going back');
        expectEqual((await linkNames()).length, listedNames.length, 'links shown after going back');
      });
    }
  }

  // A page of its time, written in ISO-8859-1 and saying so only in a meta
  // element. The server cannot know the encoding, so it must name none and
  // leave the page's own declaration in force; a charset in Content-Type
  // would override it and turn each accented letter into a replacement
  // character.
  await check('a page that declares ISO-8859-1 reads as written', async () => {
    const source = fs.readFileSync(path.join(root, 'docs', 'survey-1998.html')).toString('latin1');
    const paragraph = /<p id="legacy">([^<]*)<\/p>/.exec(source);
    expect(paragraph, 'docs/survey-1998.html has no <p id="legacy">');
    const want = paragraph[1].replace(/\s+/g, ' ').trim();
    for (const word of ['Pokorný', 'Südmole', '3½']) {
      expect(want.includes(word), `the page does not hold "${word}" in ISO-8859-1`);
    }
    await engine.goto(`${base}/docs/`);
    const response = await engine.clickToNavigate('a[href="survey-1998.html"]');
    expectEqual(engine.url(), `${base}/docs/survey-1998.html`, 'address');
    expectEqual(response.status, 200, 'status');
    const page = await engine.evaluate(() => ({
      text: document.getElementById('legacy').textContent,
      characterSet: document.characterSet,
    }));
    expectEqual(page.text.replace(/\s+/g, ' ').trim(), want, 'text of #legacy');
    // Browsers read the label iso-8859-1 as windows-1252, its superset.
    expectEqual(page.characterSet, 'windows-1252', 'document.characterSet');
  });

  // A reload asks the server again with the validator it was sent; an
  // unchanged document must be confirmed with 304, not sent again. The page
  // may be shown the status of the revalidated copy, so the check reads the
  // wire (browser_engines.mjs says how each browser shows it).
  await check('a reload revalidates the document with 304', async () => {
    const indexMtime = fs.statSync(path.join(root, 'index.html')).mtime;
    const lastModified = new Date(Math.floor(indexMtime.getTime() / 1000) * 1000).toUTCString();
    await engine.goto(`${base}/`);
    const onWire = await engine.wireDuring(() => engine.reload());

    const summary = onWire.map((r) => `${r.status} ${r.statusText} for ${r.url}`).join('; ');
    const reloaded = onWire.find((r) => r.url === `${base}/`);
    expect(reloaded, `the reload did not reach the server for "/"; seen: ${summary}`);
    expectEqual(reloaded.requestHeaders['if-modified-since'], lastModified,
                'If-Modified-Since of the reload');
    expectEqual(reloaded.status, 304, 'status for "/"');
    expectEqual(reloaded.statusText, 'Not Modified', 'reason phrase for "/"');
    for (const r of onWire.filter((x) => x.status === 304)) {
      expect(r.requestHeaders['if-modified-since'],
             `304 for ${r.url} answered a request without If-Modified-Since`);
    }
    console.log(`    on the wire: ${summary}`);
    // The page rebuilt from the revalidated copy is still whole.
    expectEqual(await engine.title(), 'Harbour Survey Archive', 'title after reload');
    await engine.waitFor(() => document.getElementById('status').classList.contains('ready'));
  });

  // Browsers ask for media in byte ranges; the clip must arrive through 206
  // answers, play, and seek to a later point.
  await check('the video loads through 206 answers and seeks', async () => {
    const clipUrl = `${base}/clip.webm`;
    const clipSize = fs.statSync(path.join(root, 'clip.webm')).size;
    const seen = await engine.responsesDuring(async () => {
      await engine.goto(`${base}/video.html`);
      await engine.waitFor(() => document.getElementById('clip').readyState >= 2);
      const seek = await engine.evaluate(async () => {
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
    const clip = seen.filter((r) => r.url === clipUrl);
    expect(clip.length > 0, `the clip was never fetched; responses: ${describe(seen)}`);
    for (const response of clip) {
      expectEqual(response.status, 206, 'status of a clip response');
      const range = response.headers['content-range'] ?? '';
      const match = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(range);
      expect(match, `Content-Range ${JSON.stringify(range)}`);
      expectEqual(Number(match[3]), clipSize, 'complete length in Content-Range');
      expect(response.requestHeaders.range, 'a 206 answered a request without Range');
    }
    console.log(`    clip: ${clip.map((r) => r.headers['content-range']).join(', ')}`);
  });
}

// A profile of its own in the scratch directory, so that no cache or setting
// of an earlier run can answer in the server's place.
try {
  engine = await openEngine(engineName, {profile, home, timeoutMs: kSafetyMs});
} catch (err) {
  await cleanUp();
  if (err instanceof MissingEngine) {
    console.log(`SKIP: ${err.message}`);
    process.exit(kSkip);
  }
  console.log(`not ok - ${engineName} starts\n    ${err?.stack ?? err}`);
  console.log('0 passed, 1 failed');
  process.exit(1);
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
