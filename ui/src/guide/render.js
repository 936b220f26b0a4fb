// A small markdown renderer for the guide text: headings, paragraphs, rules, fenced code, pipe
// tables, flat lists and inline code, strong, emphasis and links. Everything else comes out as
// escaped text, so the guide can never carry markup or script of its own.

export function escapeHtml(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// The id of a heading: lower case, only ASCII letters, digits, "_", "-" and white space kept,
// white-space runs turned into "-".
export function slugify(heading) {
  return String(heading)
    .toLowerCase()
    .replace(/[^a-z0-9_\s-]/g, '')
    .trim()
    .replace(/\s+/g, '-');
}

const EXTERNAL = /^https?:\/\//i;

// One line of inline markup. Code spans are set aside first so nothing inside them changes.
export function renderInline(text) {
  let s = escapeHtml(text);
  const codes = [];
  s = s.replace(/`([^`]+)`/g, (_, code) => {
    codes.push(code);
    return `\u0000${codes.length - 1}\u0000`;
  });
  s = s.replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>');
  s = s.replace(/\*([^*\n]+)\*/g, '<em>$1</em>');
  s = s.replace(/\[([^\]]*)\]\(([^)]*)\)/g, (_, label, address) => {
    const href = address.trim();
    if (href.startsWith('#')) return `<a href="${href}">${label}</a>`;
    if (EXTERNAL.test(href)) return `<a href="${href}" data-external="1">${label}</a>`;
    return label;
  });
  return s.replace(/\u0000(\d+)\u0000/g, (_, i) => `<code>${codes[Number(i)]}</code>`);
}

const HEADING = /^(#{1,4})\s+(.*)$/;
const SEPARATOR = /^\|[\s:|-]*\|$/;
const UNORDERED = /^[-*]\s+(.*)$/;
const ORDERED = /^\d+\.\s+(.*)$/;

function tableCells(line) {
  let t = line.trim();
  if (t.startsWith('|')) t = t.slice(1);
  if (t.endsWith('|')) t = t.slice(0, -1);
  return t.split('|').map((c) => renderInline(c.trim()));
}

function isSeparator(line) {
  const t = line.trim();
  return SEPARATOR.test(t) && t.includes('-');
}

function listKind(line) {
  if (UNORDERED.test(line)) return 'ul';
  if (ORDERED.test(line)) return 'ol';
  return null;
}

export function renderGuide(text) {
  const lines = String(text).split('\n');
  const blocks = [];
  let paragraph = [];
  const flush = () => {
    if (paragraph.length === 0) return;
    blocks.push(`<p>${paragraph.map(renderInline).join(' ')}</p>`);
    paragraph = [];
  };

  for (let i = 0; i < lines.length; i++) {
    const line = lines[i].trim();

    if (line.startsWith('```')) {
      flush();
      const code = [];
      let j = i + 1;
      while (j < lines.length && !lines[j].trim().startsWith('```')) code.push(lines[j++]);
      blocks.push(`<pre><code>${escapeHtml(code.join('\n'))}</code></pre>`);
      i = j; // the closing fence, or past the end
      continue;
    }
    if (line === '') {
      flush();
      continue;
    }
    if (line === '---' || line === '***') {
      flush();
      blocks.push('<hr>');
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      flush();
      const level = heading[1].length;
      const title = heading[2].trim();
      blocks.push(`<h${level} id="${slugify(title)}">${renderInline(title)}</h${level}>`);
      continue;
    }
    if (line.startsWith('|') && i + 1 < lines.length && isSeparator(lines[i + 1])) {
      flush();
      const head = tableCells(line).map((c) => `<th>${c}</th>`).join('');
      const rows = [];
      let j = i + 2;
      while (j < lines.length && lines[j].trim().startsWith('|')) {
        rows.push(`<tr>${tableCells(lines[j]).map((c) => `<td>${c}</td>`).join('')}</tr>`);
        j++;
      }
      blocks.push(`<div class="tablewrap"><table><thead><tr>${head}</tr></thead>`
        + `<tbody>${rows.join('')}</tbody></table></div>`);
      i = j - 1;
      continue;
    }
    const kind = listKind(line);
    if (kind) {
      flush();
      const pattern = kind === 'ul' ? UNORDERED : ORDERED;
      const items = [];
      let j = i;
      while (j < lines.length && listKind(lines[j].trim()) === kind) {
        items.push(`<li>${renderInline(pattern.exec(lines[j].trim())[1])}</li>`);
        j++;
      }
      blocks.push(`<${kind}>${items.join('')}</${kind}>`);
      i = j - 1;
      continue;
    }
    paragraph.push(line);
  }
  flush();
  return blocks.join('\n');
}
