// The settings window. Every control acts at once through a command of the native side; the page
// keeps no settings of its own and re-reads them after changes.
import { listen } from './bridge/event.js';
import {
  hooks, loadSettings, onDownloadProgress, onHotkeyFailure, onStateEvent, refreshModel, showSettingsAlert,
  showSettingsNotice, updateFoldValues, wireDownload, wireGuideLink,
} from './settings/frame.js';
import { wireActivationCard } from './settings/activation.js';
import {
  fillLanguages, loadDevices, pollPermissions, renderEngineCard, setKeySaved, startDevicePoll, wireEngineCard,
} from './settings/engine.js';
import { refreshAiStatus, wireAiCards } from './settings/ai.js';
import { wireSnippetsCard } from './settings/snippets.js';
import { setupUpdates } from './settings/updates.js';
import { setupWhatsNew } from './settings/whatsnew.js';

hooks.renderEngineCard = renderEngineCard;
hooks.setKeySaved = setKeySaved;

function setup() {
  fillLanguages();
  // The changelog card, the version pill and the what's-new banner (which asks for the version).
  setupWhatsNew();
  wireGuideLink();
  updateFoldValues();
  document.addEventListener('change', updateFoldValues);
  listen('tindrelow://state', (e) => onStateEvent(e.payload))
    .catch((e) => console.error('[tindrelow] state listener failed to attach', e));
  listen('tindrelow://download-progress', (e) => onDownloadProgress(e.payload))
    .catch((e) => console.error('[tindrelow] download-progress listener failed to attach', e));
  listen('tindrelow://hotkey-failure', (e) => onHotkeyFailure(e.payload))
    .catch((e) => console.error('[tindrelow] hotkey-failure listener failed to attach', e));
  wireDownload();
  wireEngineCard();
  wireActivationCard();
  wireAiCards();
  wireSnippetsCard();
  setupUpdates();
  loadSettings().then(() => {
    refreshModel().catch((e) => console.error('[tindrelow] refreshModel failed', e))
      .finally(() => showSettingsNotice().catch((e) => console.error('[tindrelow] settings notice failed', e)));
    refreshAiStatus();
    loadDevices(true).catch((e) => console.error('[tindrelow] loadDevices failed', e));
    pollPermissions();
  }, (e) => {
    console.error('[tindrelow] loading settings failed', e);
    showSettingsAlert(e);
  });
  startDevicePoll();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', setup);
else setup();
