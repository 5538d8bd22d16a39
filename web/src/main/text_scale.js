// The text scale: every pixel font size of every style rule, times the scale,
// always from the rule's base size so that changes never compound.

// The base size is kept in the rule's own declaration block too, so a rule
// object that the engine re-creates for the same rule still finds it.
const kBaseProperty = '--trelvanix-base-font-size';
const base_sizes = new WeakMap();
const kPixelSize = /^\d+(\.\d+)?px$/;

export function text_scale_value(value) {
  let s = Number(value);
  if (value === null || value === undefined || value === '' || !Number.isFinite(s) || s === 0) {
    s = 1.1;
  }
  return Math.min(1.4, Math.max(1, s));
}

function base_size(rule) {
  let base = base_sizes.get(rule);
  if (base !== undefined) return base;
  base = rule.style.getPropertyValue(kBaseProperty).trim();
  if (!base) {
    base = rule.style.getPropertyValue('font-size').trim();
    rule.style.setProperty(kBaseProperty, base);
  }
  base_sizes.set(rule, base);
  return base;
}

function scale_rules(rules, s) {
  for (const rule of Array.from(rules)) {
    if (rule.style && rule.style.getPropertyValue('font-size').trim()) {
      const base = base_size(rule);
      if (kPixelSize.test(base)) {
        const priority = rule.style.getPropertyPriority('font-size');
        rule.style.setProperty('font-size', `${(parseFloat(base) * s).toFixed(2)}px`, priority);
      }
    }
    let inner;
    try {
      inner = rule.cssRules;
    } catch {
      inner = null;
    }
    if (inner && inner.length) scale_rules(inner, s);
  }
}

export function apply_text_scale(value) {
  const s = text_scale_value(value);
  for (const sheet of Array.from(document.styleSheets)) {
    let rules;
    try {
      rules = sheet.cssRules;
    } catch {
      continue; // a sheet whose rules cannot be read stays as it is
    }
    if (rules) scale_rules(rules, s);
  }
  document.documentElement.dataset.textScale = String(s);
  const select = document.getElementById('text-size-select');
  if (select) select.value = String(s);
  return s;
}
