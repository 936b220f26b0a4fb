// The release notes shown in the settings window's "What's new" card, and their parser. The text
// keeps a fixed line format so the page can read it without a markdown renderer.
export const CHANGELOG = `# Changelog

Newest release first. A release starts with a line "## <version> - <YYYY-MM-DD>"; each item below
it is one line starting with "- ". Anything else is ignored by the settings window.

## 0.1.27 - 2026-08-07
- The update check no longer claims you are up to date when simply no build is published for your platform yet; it now says so plainly.
- Dismissing an update error after a finished download brings back "Restart now", so you can try the restart again.

## 0.1.26 - 2026-08-05
- Release notes in the update row keep their line breaks and scroll when they are long.
- The guide opens its web links in your browser instead of inside the guide window.

## 0.1.25 - 2026-08-04

## 0.1.24 - 2026-08-04

## 0.1.23 - 2026-08-03
- Cancelling an update download now hides the update row at once.

## 0.1.22 - 2026-08-03
- The dictation history can be searched and each entry copied with one click.

## 0.1.21 - 2026-08-02
- Own rewrite styles: describe in your own words how a style should sound.

## 0.1.20 - 2026-07-30
- Saying "scratch that" now discards everything you said up to that point, also across pauses.

## 0.1.19 - 2026-07-24
- The microphone list refreshes by itself, so a headset you plug in shows up without a restart.

## 0.1.18 - 2026-07-24
- Fixed the bar sometimes staying on "transcribing…" after a very short dictation.

## 0.1.17 - 2026-07-24
- The voice bar remembers where you dragged it.

## 0.1.16 - 2026-07-23
- A "What's new" link in the header opens these notes, so they no longer open only from the version number.
- Tindrelow now greets you once after an update or a fresh install with a note pointing to what changed.

## 0.1.15 - 2026-07-23
- The what's-new panel opens from the version number and lists every release.
- A short note tells you which version you were updated to after an update installs.
- When an update is available, its release notes now show before you install it.

## 0.1.14 - 2026-07-23
- Spoken instructions such as "make it more formal" work without a pause before them.

## 0.1.13 - 2026-07-23
- AI formatting falls back to Groq when the local model fails and a Groq key is saved.

## 0.1.12 - 2026-07-22
- The local AI model is warmed up while you speak, so formatting starts sooner.

## 0.1.11 - 2026-07-22
- Model downloads now show live progress (percent and MB) instead of a static message.

## 0.1.10 - 2026-07-17
- Higher accuracy option for languages other than English.

## 0.1.9 - 2026-07-17
- Continuous mode types each segment as soon as you pause.

## 0.1.7 - 2026-07-14
- Snippets: say a trigger and get the full text, with line breaks.

## 0.1.6 - 2026-07-13
- Phrases that speech models invent over silence, such as "Thanks for watching", are removed.

## 0.1.3 - 2026-07-12
- Tindrelow now updates itself: it checks for a new version at launch, and Settings has a "Check for updates" button.

## 0.1.2 - 2026-07-12
- Push to talk: hold the dictation key while you speak.

## 0.1.1 - 2026-07-11
- First public release: press a key, speak, and your words are typed where your cursor is.
`;

const HEADING = /^## (\d+\.\d+\.\d+) - (\d{4}-\d{2}-\d{2})\s*$/;

// The releases, newest first, as {version, date, items}; releases without items are left out.
export function parseChangelog(text) {
  const releases = [];
  let open = null;
  for (const line of String(text).split('\n')) {
    const heading = HEADING.exec(line);
    if (heading) {
      open = { version: heading[1], date: heading[2], items: [] };
      releases.push(open);
    } else if (line.startsWith('#')) {
      open = null;
    } else if (open && line.startsWith('- ')) {
      const item = line.slice(2).trim();
      if (item) open.items.push(item);
    }
  }
  return releases.filter((r) => r.items.length > 0);
}

let parsed = null;

// The built-in notes, parsed once.
export function releases() {
  if (!parsed) parsed = parseChangelog(CHANGELOG);
  return parsed;
}
