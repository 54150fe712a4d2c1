// The browsing page against a registry whose API takes tokens
// (REGISTRY_AUTH=token): the page logs in with its form, gets tokens from
// the registry's token service and browses, shows an image and deletes a
// tag with them; an anonymous visitor browses what is open with anonymous
// tokens. Arguments as page_test.mjs.
import { chromium } from 'playwright-core';
import { readFileSync } from 'node:fs';

const [base, outDir, factsPath] = process.argv.slice(2);
const facts = JSON.parse(readFileSync(factsPath, 'utf8'));
const failures = [];
function check(ok, what) {
  if (!ok) { failures.push(what); console.error('FAIL: ' + what); } else { console.log('ok: ' + what); }
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
});

async function session() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  page.challenges = [];
  page.bearer = 0;
  page.on('request', (req) => {
    if (/^Bearer /.test(req.headers().authorization || '')) page.bearer++;
  });
  page.on('response', (res) => {
    const h = res.headers()['www-authenticate'];
    if (h && /^basic/i.test(h)) page.challenges.push(res.url());
  });
  return { context, page };
}

{
  const { context, page } = await session();
  await page.goto(base + `/#/repo/${facts.app}`);
  await page.waitForSelector('#tags tbody tr');
  check((await page.$$('#tags button.danger')).length === 0, 'anonymous: tags of an open repository, no delete');
  await page.goto(base + `/#/repo/${facts.app}/ref/${facts.tag}`);
  await page.waitForSelector('#layers');
  check(page.bearer > 0, 'anonymous: the image through anonymous tokens');
  check(page.challenges.length === 0, `no Basic challenge reached the page: ${page.challenges}`);
  await context.close();
}

{
  const { context, page } = await session();
  await page.goto(base + '/#/login');
  await page.fill('#user', facts.admin[0]);
  await page.fill('#password', facts.admin[1]);
  await page.click('form.login button[type=submit]');
  await page.waitForSelector('#repo-list');
  check((await page.textContent('#who')) === facts.admin[0], 'the login form logs in');
  await page.goto(base + `/#/repo/${facts.app}/ref/${facts.tag}`);
  await page.waitForSelector('#config');
  check((await page.textContent('main')).includes('Layers'), 'the image with its layers and config');
  await page.screenshot({ path: `${outDir}/token-image.png` });
  page.once('dialog', (d) => d.accept());
  await page.click('#delete-tag');
  await page.waitForSelector('#tags');
  await page.waitForFunction((t) => !document.querySelector(`#tags tr[data-tag="${t}"]`), facts.tag);
  check(true, 'a tag deleted with a token');
  check(page.challenges.length === 0, `no Basic challenge reached the page: ${page.challenges}`);
  await context.close();
}

await browser.close();
if (failures.length) process.exit(1);
