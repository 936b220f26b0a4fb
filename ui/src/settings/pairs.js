// The pair box: the one plain-text form in which the page edits every pair list (dictionary,
// snippets, application styles, own rewrite styles), one "left = right" pair per line.

// The rewrite styles the page offers, in the order it lists them.
export const STYLE_NAMES = ['email', 'chat', 'document', 'code', 'ticket'];

const isPair = (p) => Array.isArray(p) && p.length === 2;

export function formatPairs(pairs) {
  if (!Array.isArray(pairs)) return '';
  return pairs.filter(isPair).map(([left, right]) => `${left} = ${right}`).join('\n');
}

// Lines without "=" and lines with nothing before it drop out; everything after the first "="
// is the right side, so "a = b = c" reads as a and "b = c".
export function parsePairs(text) {
  const pairs = [];
  for (const line of String(text).split('\n')) {
    const at = line.indexOf('=');
    if (at < 0) continue;
    const left = line.slice(0, at).trim();
    if (left === '') continue;
    pairs.push([left, line.slice(at + 1).trim()]);
  }
  return pairs;
}

// The application-styles box, read strictly: every line that is not a usable "app = style" pair
// gets a message naming its line number (blank lines count but say nothing).
export function validateAppStyles(text) {
  const pairs = [];
  const errors = [];
  String(text).split('\n').forEach((raw, i) => {
    const line = raw.trim();
    if (line === '') return;
    const where = `line ${i + 1}: `;
    const at = line.indexOf('=');
    if (at < 0) {
      errors.push(`${where}no “=” — write it as app = style`);
      return;
    }
    const app = line.slice(0, at).trim();
    const style = line.slice(at + 1).trim().toLowerCase();
    if (app === '') {
      errors.push(`${where}missing the app name before “=”`);
    } else if (!STYLE_NAMES.includes(style)) {
      errors.push(`${where}“${style}” is not a style (${STYLE_NAMES.join(' / ')})`);
    } else {
      pairs.push([app, style]);
    }
  });
  return { pairs, errors };
}
