// The version pill, the "What's new" link and card, and the banner that greets the user once after
// a fresh install and once after every version change.
import { getVersion } from '../bridge/app.js';
import { releases } from './changelog.js';
import { addStyles, setShown } from './dom.js';

export const LAST_SEEN_KEY = 'tl.lastSeenVersion';
export const GREETED_KEY = 'tl.changelogIntroGreeted';

const STYLES = `
#whatsnew-banner[hidden], #changelog-card[hidden] { display: none !important; }
#whatsnew-banner { display: flex; align-items: center; gap: .5rem; margin-bottom: 1rem; padding: .65rem .85rem;
  border-radius: 9px; background: var(--panel); border: 1px solid var(--border); font-size: .84rem; }
#whatsnew-banner-text { flex: 1; }
#whatsnew-dismiss { padding: .3rem .55rem; }
#app-version { cursor: pointer; }
#changelog-list { max-height: 21rem; overflow-y: auto; }
.cl-version { font-size: .86rem; font-weight: 700; margin: 0 0 .1rem; }
.cl-date { font-size: .74rem; font-weight: 400; font-family: ui-monospace, monospace; color: var(--muted);
  margin-left: .4rem; }
.cl-items { margin: 0 0 .9rem; padding-left: 1.1rem; color: var(--muted); }
.cl-entry:first-child .cl-items { color: var(--text); }
.cl-entry:last-child .cl-items { margin-bottom: 0; }
.cl-items li { font-size: .8rem; line-height: 1.5; margin-bottom: .15rem; }
`;

const $ = (id) => document.getElementById(id);

// Shows or hides the card; showing scrolls only as far as needed to bring it into view.
export function showChangelog(show) {
  const card = $('changelog-card');
  if (!card) return;
  setShown(card, show);
  if (show) card.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}

// Builds the card's list from the notes (as plain text) and wires the pill, the link and the
// card's close button.
export function renderChangelog() {
  const list = $('changelog-list');
  if (list) {
    const entries = releases().map((r) => {
      const entry = document.createElement('div');
      entry.className = 'cl-entry';
      const head = document.createElement('div');
      head.className = 'cl-version';
      head.textContent = `v${r.version}`;
      const date = document.createElement('span');
      date.className = 'cl-date';
      date.textContent = r.date;
      head.appendChild(date);
      const items = document.createElement('ul');
      items.className = 'cl-items';
      for (const text of r.items) {
        const li = document.createElement('li');
        li.textContent = text;
        items.appendChild(li);
      }
      entry.append(head, items);
      return entry;
    });
    list.replaceChildren(...entries);
  }
  const toggle = () => showChangelog($('changelog-card')?.hidden ?? false);
  $('app-version')?.addEventListener('click', toggle);
  $('whatsnew-link')?.addEventListener('click', toggle);
  $('changelog-close')?.addEventListener('click', () => showChangelog(false));
}

function store(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // A banner that could not be marked as seen shows again at the next start.
  }
}

// Decides on the banner for the running version and wires its two buttons.
export function showWhatsNewBanner(version) {
  const banner = $('whatsnew-banner');
  const text = $('whatsnew-banner-text');
  const markSeen = () => {
    store(LAST_SEEN_KEY, version);
    store(GREETED_KEY, '1');
    setShown(banner, false);
  };
  $('whatsnew-open')?.addEventListener('click', () => {
    markSeen();
    showChangelog(true);
  });
  $('whatsnew-dismiss')?.addEventListener('click', markSeen);

  let lastSeen;
  let greeted;
  try {
    lastSeen = localStorage.getItem(LAST_SEEN_KEY);
    greeted = localStorage.getItem(GREETED_KEY) === '1';
  } catch {
    return;
  }
  if (lastSeen !== null && lastSeen !== version) {
    if (text) text.textContent = `Updated to v${version} — see what's new.`;
    setShown(banner, true);
  } else if (!greeted) {
    if (text) text.textContent = 'New: click “What’s new” any time to see what changed.';
    setShown(banner, true);
  } else {
    store(LAST_SEEN_KEY, version);
  }
}

// Called once by the settings page's load sequence: builds the card, then asks for the version
// and, once it is known, shows it in the pill and decides on the banner. A failed version query
// leaves the pill empty and shows no banner. Resolves when that is done.
export function setupWhatsNew() {
  addStyles('tl-whatsnew-styles', STYLES);
  const pill = $('app-version');
  if (pill) pill.title = "See what's new";
  setShown($('changelog-card'), false);
  setShown($('whatsnew-banner'), false);
  renderChangelog();
  return getVersion().then(
    (version) => {
      const v = String(version);
      if (pill) pill.textContent = `v${v}`;
      showWhatsNewBanner(v);
    },
    () => {},
  );
}
