// Small DOM helpers shared by the update row and the what's-new parts of the settings page.

// Shows or hides an element whatever display rule the page gives it (see the [hidden] rules that
// each module installs with addStyles).
export function setShown(el, shown) {
  if (!el) return;
  el.hidden = !shown;
}

// Adds a style sheet of the module's own once per document.
export function addStyles(id, css) {
  if (document.getElementById(id)) return;
  const style = document.createElement('style');
  style.id = id;
  style.textContent = css;
  document.head.appendChild(style);
}
