// The two browsers the browser test drives, behind one small interface so
// that each check is written once: Debian's Chromium through playwright-core
// (over the DevTools protocol) and Debian's Firefox ESR through
// puppeteer-core (over WebDriver BiDi). Neither driver downloads a browser.
//
// openEngine(name, {profile, home, timeoutMs}) resolves with an engine:
//   goto(url), reload(), goBack()     navigate; goto and reload resolve with
//                                     the document's response
//   clickToNavigate(selector)         clicks and resolves with the response
//   clickLinkToNavigate(text)         the same for the link reading `text`
//   url(), title(), evaluate(fn, arg), waitFor(fn)
//   responsesDuring(action)           what the page saw while `action` ran
//   wireDuring(action)                what crossed the wire meanwhile
//   close()
// A response is {url, status, headers, requestHeaders, redirectedFrom}, with
// header names in lower case and redirectedFrom the response that sent the
// browser on (or null). A wire record is {url, status, statusText,
// requestHeaders}: the status as the server wrote it and the request's
// header fields as they were sent, which the page's own view may hide when
// the browser answers from a copy it revalidated.
//
// When the browser or its driver is missing, openEngine throws a
// MissingEngine, which the caller reports as a skip.

import fs from 'node:fs';

export class MissingEngine extends Error {}

const kChromium = '/usr/bin/chromium';
const kFirefox = '/usr/bin/firefox-esr';

function lowerCaseNames(headers) {
  return Object.fromEntries(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), v]));
}

async function importDriver(name) {
  try {
    return await import(name);
  } catch (err) {
    if (err?.code === 'ERR_MODULE_NOT_FOUND') {
      throw new MissingEngine(`${name} is not installed (npm ci --prefix tests/clients)`);
    }
    throw err;
  }
}

function requireBrowser(executable) {
  if (!fs.existsSync(executable)) throw new MissingEngine(`${executable} is not installed`);
}

// The part of an engine that both drivers' pages offer alike; `normalize`
// turns a driver's response into the shape above.
function pageMethods(page, normalize) {
  async function navigateBy(click) {
    const [response] = await Promise.all([page.waitForNavigation(), click()]);
    return normalize(response);
  }
  return {
    navigateBy,
    goto: async (url) => normalize(await page.goto(url, {waitUntil: 'load'})),
    reload: async () => normalize(await page.reload({waitUntil: 'load'})),
    goBack: async () => {
      await page.goBack({waitUntil: 'load'});
    },
    clickToNavigate: (selector) => navigateBy(() => page.click(selector)),
    url: () => page.url(),
    title: () => page.title(),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    waitFor: async (fn) => {
      await page.waitForFunction(fn);
    },
    async responsesDuring(action) {
      const seen = [];
      const listener = (response) => seen.push(response);
      page.on('response', listener);
      try {
        await action();
      } finally {
        page.off('response', listener);
      }
      return Promise.all(seen.map(normalize));
    },
  };
}

// ---------------------------------------------------------------------------

async function openChromium({profile, timeoutMs}) {
  requireBrowser(kChromium);
  const {chromium} = await importDriver('playwright-core');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: kChromium,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
      '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
    ],
  });
  const page = context.pages()[0] ?? await context.newPage();
  page.setDefaultTimeout(timeoutMs);

  async function normalize(response) {
    if (!response) return null;
    const request = response.request();
    const previous = request.redirectedFrom();
    return {
      url: response.url(),
      status: response.status(),
      headers: response.headers(),
      requestHeaders: lowerCaseNames(await request.allHeaders()),
      redirectedFrom: previous ? await normalize(await previous.response()) : null,
    };
  }

  const common = pageMethods(page, normalize);
  return {
    name: 'chromium',
    ...common,
    clickLinkToNavigate: (text) => common.navigateBy(
        () => page.getByRole('link', {name: text, exact: true}).click()),
    // Chromium reports a revalidated document to the page's response events
    // with the status of its cached copy (200), so the wire is watched
    // through the DevTools protocol: its "extra info" events carry the
    // header fields exactly as they were sent and the status line exactly as
    // the server wrote it, and come only for what crossed the network.
    async wireDuring(action) {
      const cdp = await context.newCDPSession(page);
      const urls = new Map();
      const sentHeaders = new Map();
      const statusLines = new Map();
      cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url));
      cdp.on('Network.requestWillBeSentExtraInfo',
             (e) => sentHeaders.set(e.requestId, e.headers));
      cdp.on('Network.responseReceivedExtraInfo', (e) => {
        statusLines.set(e.requestId, (e.headersText ?? '').split('\r\n')[0]);
      });
      await cdp.send('Network.enable');
      try {
        await action();
      } finally {
        await cdp.detach();
      }
      return [...statusLines].map(([id, line]) => {
        const match = /^HTTP\/\d\.\d (\d{3}) ?(.*)$/.exec(line);
        return {
          url: urls.get(id),
          status: match ? Number(match[1]) : NaN,
          statusText: match ? match[2] : `unreadable status line ${JSON.stringify(line)}`,
          requestHeaders: lowerCaseNames(sentHeaders.get(id) ?? {}),
        };
      });
    },
    close: () => context.close(),
  };
}

// ---------------------------------------------------------------------------

async function openFirefox({profile, home, timeoutMs}) {
  requireBrowser(kFirefox);
  const {default: puppeteer} = await importDriver('puppeteer-core');
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: kFirefox,
    headless: true,
    userDataDir: profile,
    // Firefox keeps caches, settings and downloads under HOME besides its
    // profile. A HOME in the scratch directory keeps the run from reading or
    // writing those of whoever runs it (root's, in CI), and works where HOME
    // is unset or cannot be written (nobody's does not exist).
    env: {...process.env, HOME: home, XDG_CACHE_HOME: `${home}/.cache`,
          XDG_CONFIG_HOME: `${home}/.config`, MOZ_CRASHREPORTER_DISABLE: '1'},
    protocolTimeout: timeoutMs,
    // A page restored from the back-forward cache gets no load event, and
    // WebDriver BiDi reports only the start of that navigation, so puppeteer
    // would wait for its end forever after going back. Without that cache
    // the page comes back through an ordinary load.
    extraPrefsFirefox: {'browser.sessionhistory.max_total_viewers': 0},
  });
  const page = (await browser.pages())[0] ?? await browser.newPage();
  page.setDefaultTimeout(timeoutMs);
  page.setDefaultNavigationTimeout(timeoutMs);

  function plain(response) {
    return {
      url: response.url(),
      status: response.status(),
      headers: response.headers(),
      requestHeaders: response.request().headers(),
    };
  }

  // Every request of a redirect chain shares one list of the earlier ones,
  // oldest first.
  function normalize(response) {
    if (!response) return null;
    let redirectedFrom = null;
    for (const earlier of response.request().redirectChain()) {
      const answer = earlier.response();
      if (answer) redirectedFrom = {...plain(answer), redirectedFrom};
    }
    return {...plain(response), redirectedFrom};
  }

  const common = pageMethods(page, normalize);
  return {
    name: 'firefox',
    ...common,
    async clickLinkToNavigate(text) {
      for (const link of await page.$$('a')) {
        if (await link.evaluate((a) => a.textContent) === text) {
          return common.navigateBy(() => link.click());
        }
      }
      throw new Error(`no link reads ${JSON.stringify(text)}`);
    },
    // The request header fields that puppeteer reports are those of BiDi's
    // network.beforeRequestSent, taken before Firefox adds the conditional
    // ones of a revalidation. BiDi's network.responseStarted comes once the
    // server's head has arrived and carries the fields as sent, the status
    // as the server wrote it (not the cached copy's), and whether the answer
    // came from the cache instead of the network. Puppeteer is subscribed to
    // the network module already, so its connection passes these events on.
    async wireDuring(action) {
      const seen = [];
      const listener = (e) => {
        if (e.response.fromCache) return;
        seen.push({
          url: e.request.url,
          status: e.response.status,
          statusText: e.response.statusText,
          requestHeaders: Object.fromEntries(e.request.headers.map(
              (h) => [h.name.toLowerCase(), h.value.type === 'string' ? h.value.value : ''])),
        });
      };
      browser.connection.on('network.responseStarted', listener);
      try {
        await action();
      } finally {
        browser.connection.off('network.responseStarted', listener);
      }
      return seen;
    },
    close: () => browser.close(),
  };
}

const kEngines = {chromium: openChromium, firefox: openFirefox};

export const engineNames = Object.keys(kEngines);

export function openEngine(name, options) {
  return kEngines[name](options);
}
