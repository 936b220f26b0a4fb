// The guide page: its renderer on small texts, and the built page in Chromium over a mock bridge.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { escapeHtml, renderGuide, renderInline, slugify } from '../../src/guide/render.js';
import { openPage, startBrowser } from './harness.mjs';

const GUIDE = readFileSync(resolve(import.meta.dirname, '../../src/guide/guide.md'), 'utf8');

describe('the guide renderer', () => {
  test('headings get ids made of their text', () => {
    for (const [heading, id] of [
      ['12. Auto-stop on silence', '12-auto-stop-on-silence'],
      ['8. Cleanup, dictionary and snippets', '8-cleanup-dictionary-and-snippets'],
      ['Tindrelow User Guide', 'tindrelow-user-guide'],
      ["What's   new_here", 'whats-new_here'],
      ['  Ünïcode — dash  ', 'ncode-dash'],
    ]) assert.equal(slugify(heading), id, heading);
    assert.equal(escapeHtml(`<a href="x">&'`), '&lt;a href=&quot;x&quot;&gt;&amp;&#39;');
  });

  test('inline markup', () => {
    for (const [text, html] of [
      ['**bold** and *soft*', '<strong>bold</strong> and <em>soft</em>'],
      ['`a *b* **c**` stays', '<code>a *b* **c**</code> stays'],
      ['<b>x</b>', '&lt;b&gt;x&lt;/b&gt;'],
      ['[in](#3-dictation-modes)', '<a href="#3-dictation-modes">in</a>'],
      ['[out]( HTTPS://example.org/a?b=1&c=2 )', '<a href="HTTPS://example.org/a?b=1&amp;c=2" data-external="1">out</a>'],
      ['[mail](mailto:a@b.c) [tel](tel:123) [js](javascript:alert(1)) [rel](page.html)', 'mail tel js) rel'],
      ['[q](https://x.org/"onmouseover="y)', '<a href="https://x.org/&quot;onmouseover=&quot;y" data-external="1">q</a>'],
      ['an *open star', 'an *open star'],
    ]) assert.equal(renderInline(text), html, text);
  });

  test('blocks', () => {
    const rows = [
      ['##### Five hashes\nnext', '<p>##### Five hashes next</p>'],
      ['#### Four\n# One', '<h4 id="four">Four</h4>\n<h1 id="one">One</h1>'],
      ['a *star\nclosed* later', '<p>a *star closed* later</p>'],
      ['para\n```js\n  <i>*x*</i>\n\nend', '<p>para</p>\n<pre><code>  &lt;i&gt;*x*&lt;/i&gt;\n\nend</code></pre>'],
      ['```\ncode\n```\nafter', '<pre><code>code</code></pre>\n<p>after</p>'],
      ['| a | b |\n| no dashes |', '<p>| a | b | | no dashes |</p>'],
      ['| a | `b|c` |\n|:--|--:|\n| 1 |\n| 2 | 3 | 4 |\nafter',
        '<div class="tablewrap"><table><thead><tr><th>a</th><th>`b</th><th>c`</th></tr></thead>'
        + '<tbody><tr><td>1</td></tr><tr><td>2</td><td>3</td><td>4</td></tr></tbody></table></div>\n<p>after</p>'],
      ['3. three\n4. four', '<ol><li>three</li><li>four</li></ol>'],
      ['- a\n* b\n\n- c\n1. d', '<ul><li>a</li><li>b</li></ul>\n<ul><li>c</li></ul>\n<ol><li>d</li></ol>'],
      ['  - indented\n---\n***\n> quote', '<ul><li>indented</li></ul>\n<hr>\n<hr>\n<p>&gt; quote</p>'],
    ];
    for (const [text, html] of rows) assert.equal(renderGuide(text), html, text);
  });

  test('the guide text: the contents list names every section heading', () => {
    const html = renderGuide(GUIDE);
    const ids = [...html.matchAll(/<h2 id="([^"]+)">/g)].map((m) => m[1]);
    assert.equal(ids.length, 18);
    assert.equal(ids[0], 'contents');
    const contents = html.slice(html.indexOf('<ol>'), html.indexOf('</ol>'));
    const links = [...contents.matchAll(/href="#([^"]+)"/g)].map((m) => m[1]);
    assert.deepEqual(links, ids.slice(1));
    assert.equal(links[0], '1-the-two-keys-you-need');
    assert.equal(links[11], '12-auto-stop-on-silence');
    for (const [, target] of html.matchAll(/href="#([^"]+)"/g)) assert.ok(ids.includes(target), target);
  });
});

describe('the guide page', () => {
  let browser;
  before(async () => { browser = await startBrowser(); });
  after(async () => { await browser?.close(); });

  test('renders the guide with its headings, contents in two columns and the theme', async () => {
    const { page, errors } = await openPage(browser, '/guide.html', { label: 'guide' });
    assert.equal(await page.title(), 'Tindrelow guide');
    const shape = await page.evaluate(() => {
      const doc = document.getElementById('doc');
      const contents = doc.querySelector(':scope > ol');
      return {
        h1: [...doc.querySelectorAll('h1')].map((h) => h.id),
        h2: doc.querySelectorAll('h2').length,
        section12: document.getElementById('12-auto-stop-on-silence')?.textContent,
        columns: getComputedStyle(contents).columnCount,
        gap: getComputedStyle(contents).columnGap,
        otherColumns: [...doc.querySelectorAll(':scope > ol')].slice(1).map((o) => getComputedStyle(o).columnCount),
        bg: getComputedStyle(document.body).backgroundColor,
        hr: getComputedStyle(doc.querySelector('hr')).display,
        tables: doc.querySelectorAll('.tablewrap > table').length,
        lastLine: doc.lastElementChild.textContent,
      };
    });
    assert.deepEqual(shape, {
      h1: ['tindrelow-user-guide'],
      h2: 18,
      section12: '12. Auto-stop on silence',
      columns: '2',
      gap: '26px',
      otherColumns: ['auto'],
      bg: 'rgb(20, 20, 26)',
      hr: 'none',
      tables: 3,
      lastLine: 'Anything that behaves differently from this guide is a fault: please report it.',
    });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a web link opens through the URL opener, a "#" link scrolls to its heading', async () => {
    const { page, errors } = await openPage(browser, '/guide.html', { label: 'guide' });
    const start = page.url();
    await page.click('a[data-external]');
    assert.deepEqual(await page.evaluate(() => window.calls), [['plugin:opener|open_url', { url: 'https://ollama.com/' }]]);
    assert.equal(page.url(), start);

    await page.click('a[href="#17-troubleshooting"]');
    await page.waitForFunction(() => location.hash === '#17-troubleshooting');
    const top = await page.evaluate(() => document.getElementById('17-troubleshooting').getBoundingClientRect().top);
    assert.ok(Math.abs(top) < 2, `heading at ${top}`);
    assert.equal((await page.evaluate(() => window.calls)).length, 1);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a refused opener shows nothing and the page stays', async () => {
    const { page, errors } = await openPage(browser, '/guide.html', {
      label: 'guide',
      init: () => { window.answer = { 'plugin:opener|open_url': () => { throw 'not allowed'; } }; },
    });
    const start = page.url();
    await page.click('a[data-external]');
    await page.waitForTimeout(50);
    assert.equal(page.url(), start);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
