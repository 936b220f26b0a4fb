// Debian's Chromium (headless, through playwright-core) with a loopback server for the page
// build, shared by the page tests. `root(path)` picks the folder a path is served from (the page
// build by default), `serve(path, res)` may answer a path itself (true when it did), `grant`
// lists browser permissions for the server's origin.
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium } from 'playwright-core';

export const dist = process.env.TINDRELOW_UI_DIST || resolve(import.meta.dirname, '../../dist');
const types = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript' };

export async function startBrowser({ viewport = undefined, name = 'pages', root = () => dist, serve = () => false,
  grant = [] } = {}) {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    if (serve(path, res)) return;
    if (path === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    let body;
    try {
      body = readFileSync(join(root(path), path));
    } catch {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[extname(path)] || 'application/octet-stream' }).end(body);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const profile = mkdtempSync(join(tmpdir(), `tindrelow-${name}-chromium-`));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    ...(viewport ? { viewport } : {}),
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  if (grant.length) await context.grantPermissions(grant, { origin });
  return {
    origin,
    context,
    async close() {
      await context.close();
      server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
