// The shell's self-updater: look for a newer release, download its package (the shell checks the
// package's signature before it keeps it) and install it. A found release is held by the shell
// under a handle until it is closed.
import { invoke } from './core.js';
import { listen } from './event.js';

// Download progress of the release with handle `rid` comes to the calling window under this name
// as {event: "Started", data: {contentLength}} | {event: "Progress", data: {chunkLength}} |
// {event: "Finished"}.
export const downloadEvent = (rid) => `updater://download/${rid}`;

export class Update {
  constructor(meta) {
    this.rid = meta.rid;
    this.version = meta.version;
    this.currentVersion = meta.currentVersion;
    this.date = meta.date ?? null;
    this.body = meta.body ?? null;
  }

  // Resolves when the package is downloaded and its signature verified; rejects with the error text.
  async download(onEvent) {
    let unlisten = null;
    if (onEvent) unlisten = await listen(downloadEvent(this.rid), (e) => onEvent(e.payload));
    try {
      await invoke('plugin:updater|download', { rid: this.rid });
    } finally {
      if (unlisten) unlisten();
    }
  }

  // Installs the downloaded package.
  install() {
    return invoke('plugin:updater|install', { rid: this.rid });
  }

  // Releases the handle and anything downloaded.
  close() {
    return invoke('plugin:resources|close', { rid: this.rid });
  }
}

// Resolves with an Update when a newer release is offered, else with null.
export async function check({ timeout } = {}) {
  const args = timeout === undefined ? {} : { timeout };
  const meta = await invoke('plugin:updater|check', args);
  return meta ? new Update(meta) : null;
}
