// The highlighter's grammars: the languages agents write most, each loaded the
// first time a code block in it is shown. The names a fence may use for each
// (the grammar's own aliases) are listed here, so a block can ask for its
// grammar before that grammar has been loaded.
import type { LanguageFn } from 'highlight.js';

type Loader = () => Promise<{ default: LanguageFn }>;
type Highlighter = typeof import('rehype-highlight').default;

const grammars: Record<string, { load: Loader; aliases: string[] }> = {
  bash: { load: () => import('highlight.js/lib/languages/bash'), aliases: ['sh', 'zsh'] },
  cpp: { load: () => import('highlight.js/lib/languages/cpp'), aliases: ['cc', 'c++', 'h++', 'hpp', 'hh', 'hxx', 'cxx'] },
  css: { load: () => import('highlight.js/lib/languages/css'), aliases: [] },
  diff: { load: () => import('highlight.js/lib/languages/diff'), aliases: ['patch'] },
  go: { load: () => import('highlight.js/lib/languages/go'), aliases: ['golang'] },
  javascript: { load: () => import('highlight.js/lib/languages/javascript'), aliases: ['js', 'jsx', 'mjs', 'cjs'] },
  json: { load: () => import('highlight.js/lib/languages/json'), aliases: ['jsonc', 'json5'] },
  markdown: { load: () => import('highlight.js/lib/languages/markdown'), aliases: ['md', 'mkdown', 'mkd'] },
  python: { load: () => import('highlight.js/lib/languages/python'), aliases: ['py', 'gyp', 'ipython'] },
  sql: { load: () => import('highlight.js/lib/languages/sql'), aliases: [] },
  typescript: { load: () => import('highlight.js/lib/languages/typescript'), aliases: ['ts', 'tsx', 'mts', 'cts'] },
  xml: {
    load: () => import('highlight.js/lib/languages/xml'),
    aliases: ['html', 'xhtml', 'rss', 'atom', 'xjb', 'xsd', 'xsl', 'plist', 'wsf', 'svg'],
  },
  yaml: { load: () => import('highlight.js/lib/languages/yaml'), aliases: ['yml'] },
};

const byName = new Map<string, string>();
for (const [name, g] of Object.entries(grammars)) {
  byName.set(name, name);
  for (const a of g.aliases) byName.set(a, name);
}

// The grammars loaded so far, by name: what the highlighting step is given.
export const loadedGrammars: Record<string, LanguageFn> = {};
const loading = new Map<string, Promise<void>>();

// grammarFor: the grammar a fence's language word stands for, or undefined.
export function grammarFor(lang: string): string | undefined {
  return byName.get(lang.toLowerCase());
}

// HTML blocks are shown as their source (or a preview) without colours.
const unhighlighted = new Set(['html', 'xhtml', 'svg']);

// fencedGrammars: the grammars the fenced code blocks of a Markdown text
// name (``` or ~~~ followed by a language word).
export function fencedGrammars(text: string): string[] {
  const out = new Set<string>();
  if (!text.includes('```') && !text.includes('~~~')) return [];
  for (const m of text.matchAll(/^[ \t]{0,3}(?:`{3,}|~{3,})[ \t]*([^\s`{]+)/gm)) {
    if (unhighlighted.has(m[1].toLowerCase())) continue;
    const g = grammarFor(m[1]);
    if (g) out.add(g);
  }
  return [...out];
}

// loadGrammars loads the named grammars not loaded yet; a grammar that fails
// to load is asked for again the next time.
export function loadGrammars(names: string[]): Promise<void> {
  return Promise.all(
    names
      .filter((n) => !(n in loadedGrammars) && n in grammars)
      .map((n) => {
        let p = loading.get(n);
        if (!p) {
          p = grammars[n]
            .load()
            .then((m) => {
              loadedGrammars[n] = m.default;
            })
            .finally(() => loading.delete(n));
          loading.set(n, p);
        }
        return p;
      }),
  ).then(() => undefined);
}

// The highlighting step, loaded with the first grammar.
export let highlighter: Highlighter | undefined;
const failed = new Set<string>();
const pending = new Map<string, Promise<void>>();

// highlightingReady: whether code in these grammars can be shown: each is
// loaded (or failed to load, and is then shown without colours).
export function highlightingReady(names: string[]): boolean {
  return names.every((n) => n in loadedGrammars || failed.has(n)) && (names.length === 0 || highlighter !== undefined || failed.has(''));
}

// loadHighlighting: the highlighting step and these grammars, one promise per
// set asked for (a render waits on the same one each time); it never fails.
export function loadHighlighting(names: string[]): Promise<void> {
  const key = names.join(',');
  let p = pending.get(key);
  if (!p) {
    const step = highlighter
      ? Promise.resolve()
      : import('rehype-highlight').then(
          (m) => {
            highlighter = m.default;
          },
          () => {
            failed.add('');
          },
        );
    const each = names.map((n) => loadGrammars([n]).catch(() => void failed.add(n)));
    p = Promise.all([step, ...each]).then(() => {
      pending.delete(key);
    });
    pending.set(key, p);
  }
  return p;
}
