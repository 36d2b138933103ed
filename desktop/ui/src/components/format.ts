// Number formats shared by every page.

const thousands = new Intl.NumberFormat('en-US');

export function formatCount(value: unknown): string {
  return typeof value === 'number' && Number.isFinite(value) ? thousands.format(value) : '—';
}

// compactCount writes 1500 as 1.5k and 12345 as 12k; 999950 already reads 1M.
export function compactCount(value: unknown): string {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '—';
  const a = Math.abs(value);
  let scaled: number;
  let unit: string;
  if (a >= 1e9) [scaled, unit] = [value / 1e9, 'B'];
  else if (a >= 999950) [scaled, unit] = [value / 1e6, 'M'];
  else if (a >= 1000) [scaled, unit] = [value / 1e3, 'k'];
  else return String(Math.round(value) || 0);
  let text = Math.abs(scaled) < 10 ? scaled.toFixed(1) : scaled.toFixed(0);
  // 9999 rounds to "10.0" at one decimal: that is written without one.
  if (text.endsWith('.0')) text = text.slice(0, -2);
  return text + unit;
}

// hash31 is the string hash the kit uses for stable choices (skill looks,
// off-duty activities): h = h × 31 + code unit of each code point, mod 2^32.
export function hash31(text: string): number {
  let h = 0;
  for (const ch of text) h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
  return h;
}

// hash31Units does the same over every UTF-16 code unit.
export function hash31Units(text: string): number {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0;
  return h;
}
