import { resolve } from 'node:path';
import { defineConfig } from 'vite';

// Three pages, one script each, and the three shared bridge modules as chunks of their own, so
// every page names its scripts by content-hashed paths under /assets/.
const root = import.meta.dirname;
const sharedChunk = (id) => {
  if (id.endsWith('/src/bridge/core.js')) return 'core';
  if (id.endsWith('/src/bridge/event.js')) return 'event';
  if (id.endsWith('/src/bridge/opener/index.js')) return 'index';
  return undefined;
};

export default defineConfig({
  root,
  base: '/',
  clearScreen: false,
  // The shell loads development pages from this address (development builds only).
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: process.env.TINDRELOW_UI_OUT_DIR || resolve(root, 'dist'),
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      input: {
        main: resolve(root, 'index.html'),
        bar: resolve(root, 'bar.html'),
        guide: resolve(root, 'guide.html'),
      },
      output: { manualChunks: sharedChunk },
    },
  },
});
