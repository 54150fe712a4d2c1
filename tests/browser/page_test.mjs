// The browsing page in the system's headless Chromium, against a running
// registry that tests/http/test_browser.py filled. Arguments: the server's
// base URL, a directory for screenshots and figures, and a JSON file naming
// the content and logins. Exits non-zero on the first failed check.
import { chromium } from 'playwright-core';
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';

const [base, outDir, factsPath] = process.argv.slice(2);
const facts = JSON.parse(readFileSync(factsPath, 'utf8'));
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
mkdirSync(outDir, { recursive: true });

const timings = {};
const allRuns = {};
const failures = [];
function check(ok, what) {
  if (!ok) { failures.push(what); console.error('FAIL: ' + what); } else { console.log('ok: ' + what); }
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
});

// One browser context per login: a fresh session storage each.
async function session(scheme = 'light', viewport = { width: 1280, height: 860 }) {
  const context = await browser.newContext({ viewport, colorScheme: scheme });
  const page = await context.newPage();
  page.challenges = [];
  page.errors = [];
  page.on('response', (res) => {
    const h = res.headers()['www-authenticate'];
    if (h && /^basic/i.test(h)) page.challenges.push(res.url());
  });
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') page.errors.push(m.text()); });
  return { context, page };
}

// Opens a view in a fresh load of the page (the login stays in the tab's
// session storage) and times it: from the start of navigation until
// `selector` is on screen with content, then one more frame painted.
// Three loads; the median is the view's figure (the machine is shared, and
// one load can fall into another process's burst), all three are kept.
async function timedView(page, name, hash, selector) {
  const runs = [];
  for (let i = 0; i < 3; i++) {
    await page.goto('about:blank');
    const t0 = Date.now();
    await page.goto(base + '/' + hash, { waitUntil: 'commit' });
    await page.waitForSelector(selector, { state: 'visible', timeout: 15000 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    runs.push(Date.now() - t0);
  }
  timings[name] = [...runs].sort((a, b) => a - b)[1];
  allRuns[name] = runs;
  return timings[name];
}

async function shot(page, name) {
  await page.screenshot({ path: `${outDir}/${name}.png`, fullPage: false });
}

async function axeCheck(page, name) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.length, help: v.help }));
  });
  const serious = result.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  check(serious.length === 0, `axe: no serious violations on ${name} ${JSON.stringify(serious)}`);
}

async function login(page, user, password) {
  await page.goto(base + '/#/login');
  await page.fill('#user', user);
  await page.fill('#password', password);
  await page.click('form.login button[type=submit]');
}

async function firstColumn(page) {
  return page.$$eval('#tags tbody tr', (rows) => rows.map((r) => r.dataset.tag));
}

// ---- anonymous: only what the permissions open ---------------------------------
{
  const { context, page } = await session();
  const res = await page.goto(base + '/');
  const csp = res.headers()['content-security-policy'] || '';
  check(/script-src 'self'/.test(csp) && !/unsafe/.test(csp), `the page's CSP is strict: ${csp}`);
  await page.waitForSelector('#repo-list');
  const names = await page.$$eval('#repo-list a', (as) => as.map((a) => a.textContent));
  check(names.includes('pub/') && !names.includes('bulk/'), `anonymous sees pub/ only: ${names}`);
  check(await page.isVisible('#nav-login'), 'anonymous is offered the login');
  await shot(page, 'anonymous-catalog');
  // A repository closed to anonymous users: "log in", and no browser prompt.
  await page.goto(base + `/#/repo/${facts.bulkPrefix}0001`);
  await page.waitForSelector('.notice');
  check((await page.textContent('.notice')).includes('Log in'), 'a closed repository asks for a login');
  // A wrong password: the form says so.
  await login(page, 'admin', 'wrong');
  await page.waitForSelector('form.login [role=alert]:not(:empty)');
  check((await page.textContent('form.login [role=alert]')).includes('wrong'), 'a wrong password is told in words');
  check(page.challenges.length === 0, `no Basic challenge reached the page: ${page.challenges}`);
  check(page.errors.length === 0 || page.errors.every((e) => /401|403|Failed to load/.test(e)), `no script errors: ${page.errors}`);
  await context.close();
}

// ---- an administrator: every view, timed, with the bulk store -------------------
const { context: adminCtx, page } = await session();
await login(page, facts.admin[0], facts.admin[1]);
await page.waitForSelector('#repo-list');
check((await page.textContent('#who')) === facts.admin[0], 'the login shows who is logged in');
check(await page.isVisible('#nav-figures'), 'the administrator is offered the figures');

await timedView(page, 'catalog', '#/', '#repo-list li');
await shot(page, 'catalog');
await axeCheck(page, 'catalog');

await timedView(page, 'namespace (1,000 repositories)', `#/ns/${facts.bulkPrefix.replace(/[^/]*$/, '')}`, '#repo-list li.repo');
check((await page.textContent('.pager span')).includes('of 1000'), 'the namespace holds 1,000 repositories, paged');
await shot(page, 'namespace');
// The filter: matches as one types, on the server.
await page.fill('#filter', 'r099');
await page.waitForFunction(() => document.querySelectorAll('#repo-list li').length === 10);
const filtered = await page.$$eval('#repo-list li.repo a', (as) => as.map((a) => a.textContent));
check(filtered.length === 10 && filtered.every((n) => n.includes('r099')), `the filter keeps r099*: ${filtered}`);
await page.keyboard.press('Escape');

await timedView(page, 'tags (10,000 tags)', `#/repo/${facts.bigRepo}`, '#tags tbody tr');
check((await page.textContent('.pager span')).includes('of 10000'), 'the repository shows 10,000 tags, paged');
check((await firstColumn(page))[0] === 't00000', 'tags by name start at t00000');
await shot(page, 'tags-bulk');

// Sorting by push time, on a repository pushed in a known order.
await timedView(page, 'tags (pushed content)', `#/repo/${facts.app}`, '#tags tbody tr');
let order = await firstColumn(page);
check(order.indexOf(facts.older) < order.indexOf(facts.newer), `by name: ${order}`);
await page.selectOption('#sort', 'pushed');
await page.waitForFunction((newest) => document.querySelector('#tags tbody tr')?.dataset.tag === newest, facts.newest);
order = await firstColumn(page);
check(order.indexOf(facts.newer) < order.indexOf(facts.older), `newest push first: ${order}`);
await shot(page, 'tags');
await axeCheck(page, 'tags');

// A signed image: badges on its tag; the signature helper tag hidden until asked.
await timedView(page, 'tags (signed image)', `#/repo/${facts.signed}`, '#tags tbody tr');
let signedTags = await firstColumn(page);
check(!signedTags.some((t) => /^sha256-/.test(t)), `helper tags hidden: ${signedTags}`);
const badgeText = await page.textContent(`#tags tr[data-tag="${facts.signedTag}"]`);
check(/signed/.test(badgeText) && /SBOM/.test(badgeText), `the signed tag has signature and SBOM badges: ${badgeText}`);
await page.check('#show-helpers');
await page.waitForFunction(() => [...document.querySelectorAll('#tags tbody tr')].some((r) => r.dataset.tag.startsWith('sha256-')));
check(true, 'helper tags shown on request');
await shot(page, 'tags-signed');

// The image: layers, config, referrers, pull commands.
await timedView(page, 'image', `#/repo/${facts.signed}/ref/${facts.signedTag}`, '#referrers');
const imageText = await page.textContent('main');
check(imageText.includes('Layers') && imageText.includes('Config') && imageText.includes(facts.sbomType), 'the image shows layers, config and referrers');
check(imageText.includes(`docker pull ${new URL(base).host}/${facts.signed}:${facts.signedTag}`), 'a pull command by tag');
check(/podman pull .*@sha256:/.test(imageText), 'a pull command by digest');
await shot(page, 'image');
await axeCheck(page, 'image');

// The multi-platform index: each platform with its size and layers.
await timedView(page, 'index', `#/repo/${facts.multi}/ref/${facts.multiTag}`, '#platforms tbody tr');
const plats = await page.$$eval('#platforms tbody tr td:first-child', (tds) => tds.map((t) => t.textContent));
check(plats.includes('linux/amd64') && plats.includes('linux/arm64'), `the index shows its platforms: ${plats}`);
await shot(page, 'index');

await timedView(page, 'figures', '#/figures', 'main dl');
check((await page.textContent('main')).includes('Repositories'), 'the figures show');
await shot(page, 'figures');

// A manifest crafted to inject markup: shown as text, nothing runs.
await page.goto(base + `/#/repo/${facts.evil}/ref/${facts.evilTag}`);
await page.waitForSelector('#layers');
await page.waitForTimeout(300);
const pwned = await page.evaluate(() => window.__pwned === true || document.querySelectorAll('main img, main script, main svg, main iframe').length);
check(!pwned, 'nothing of the crafted manifest runs or becomes markup');
check((await page.textContent('main')).includes('<img src=x onerror='), 'the crafted text is shown as text');
await page.goto(base + `/#/repo/${facts.evil}`);
await page.waitForSelector('#tags tbody tr');
check(!(await page.evaluate(() => window.__pwned === true)), 'the crafted tag row runs nothing');
await shot(page, 'crafted');

// Delete, with permission: a tag, with confirmation.
page.once('dialog', (d) => d.accept());
await page.goto(base + `/#/repo/${facts.app}`);
await page.waitForSelector(`#tags tr[data-tag="${facts.older}"] button.danger`);
await page.click(`#tags tr[data-tag="${facts.older}"] button.danger`);
await page.waitForFunction((t) => !document.querySelector(`#tags tr[data-tag="${t}"]`), facts.older);
check(true, 'a tag deleted from the list');
// A manifest an index still names: the refusal in words.
page.once('dialog', (d) => d.accept());
await page.goto(base + `/#/repo/${facts.multi}/ref/${facts.multiChild}`);
await page.click('#delete-manifest');
await page.waitForSelector('.status .notice');
const refusal = await page.textContent('.status');
check(/Not deleted: the index/.test(refusal) && /Delete the index first/.test(refusal), `the refusal is shown in words: ${refusal}`);
await shot(page, 'delete-refused');

// A phone and the dark theme.
{
  const { context, page: phone } = await session('dark', { width: 390, height: 800 });
  await login(phone, facts.admin[0], facts.admin[1]);
  await phone.waitForSelector('#repo-list');
  await phone.goto(base + `/#/repo/${facts.app}`);
  await phone.waitForSelector('#tags tbody tr');
  const wide = await phone.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
  check(wide, 'no sideways scrolling of the page on a phone');
  await shot(phone, 'phone-dark-tags');
  await axeCheck(phone, 'tags (dark, phone)');
  await phone.goto(base + `/#/repo/${facts.signed}/ref/${facts.signedTag}`);
  await phone.waitForSelector('#referrers');
  await shot(phone, 'phone-dark-image');
  await context.close();
}

// Keyboard: "/" focuses the filter; links and buttons take focus by Tab.
await page.goto(base + '/#/');
await page.waitForSelector('#repo-list');
await page.click('h1');
await page.keyboard.press('/');
check(await page.evaluate(() => document.activeElement?.id === 'filter'), '"/" focuses the filter');
check(page.challenges.length === 0, `no Basic challenge reached the page: ${page.challenges}`);
await adminCtx.close();

// ---- a user who may pull but not delete ------------------------------------------
{
  const { context, page: p } = await session();
  await login(p, facts.reader[0], facts.reader[1]);
  await p.waitForSelector('#repo-list');
  await p.goto(base + `/#/repo/${facts.app}`);
  await p.waitForSelector('#tags tbody tr');
  check((await p.$$('#tags button.danger')).length === 0, 'no delete offered without the permission');
  await p.goto(base + `/#/repo/${facts.app}/ref/${facts.newer}`);
  await p.waitForSelector('#layers');
  check((await p.$$('#delete-tag, #delete-manifest')).length === 0, 'no delete on the image either');
  const status = await p.evaluate(async ([name, tag]) => {
    const auth = sessionStorage.getItem('registry-login');
    const r = await fetch(`/v2/${name}/manifests/${tag}`, {
      method: 'DELETE', credentials: 'omit',
      headers: { Authorization: 'Basic ' + auth, 'X-Registry-Client': 'web' },
    });
    return r.status;
  }, [facts.app, facts.newer]);
  check(status === 403, `a delete without the permission is refused: ${status}`);
  check(!(await p.isVisible('#nav-figures')), 'no figures for a user without them');
  await p.goto(base + '/#/figures');
  await p.waitForSelector('.notice');
  check((await p.textContent('.notice')).includes('Not allowed'), 'the figures say "not allowed"');
  await shot(p, 'not-allowed');
  check(p.challenges.length === 0, `no Basic challenge reached the page: ${p.challenges}`);
  await context.close();
}

// ---- a page served elsewhere (CORS) ------------------------------------------------
{
  const { context, page: p } = await session();
  const call = (origin) => p.goto(origin + '/').then(() => p.evaluate(async ([url, auth]) => {
    try {
      const r = await fetch(url, {
        method: 'GET', credentials: 'omit',
        headers: { Authorization: 'Basic ' + auth, Accept: 'application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json' },
      });
      return { status: r.status, digest: r.headers.get('Docker-Content-Digest') };
    } catch (e) {
      return { error: String(e) };
    }
  }, [`${base}/v2/${facts.app}/manifests/${facts.newest}`, Buffer.from(facts.reader.join(':')).toString('base64')]));
  const listed = await call(facts.listedOrigin);
  check(listed.status === 200 && /^sha256:/.test(listed.digest || ''), `a listed origin's page calls the API and reads the digest: ${JSON.stringify(listed)}`);
  const other = await call(facts.otherOrigin);
  check(!!other.error, `another origin's page cannot read the API: ${JSON.stringify(other)}`);
  await context.close();
}

await browser.close();
writeFileSync(`${outDir}/timings.json`, JSON.stringify({ median: timings, runs: allRuns }, null, 2) + '\n');
console.log('time to first paint, ms (median of 3): ' + JSON.stringify(timings));
console.log('each load, ms: ' + JSON.stringify(allRuns));
// The figures are counted afresh over the whole store at each request
// (/v2/_stats): timed and reported, not held to the browsing views' second.
for (const [view, ms] of Object.entries(timings)) {
  if (view !== 'figures') check(ms < 1000, `${view} painted within 1 s (${ms} ms)`);
}
if (failures.length) {
  console.error(`${failures.length} failed`);
  process.exit(1);
}
