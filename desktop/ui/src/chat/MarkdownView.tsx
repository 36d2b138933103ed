import { use, useMemo, useRef, useState, type ReactNode } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { fencedGrammars, highlighter, highlightingReady, loadHighlighting, loadedGrammars } from './codeLanguages';
import { HtmlPreview, markdownSizeClass, type MarkdownProps } from './Markdown';
import { linkMentions, safeImage, safeLink } from './mentions';
import { MentionChip } from './mentionChip';

// The renderer behind Markdown, which loads this module on first use.
// Agent-written text is untrusted: see Markdown.tsx for what is kept.

interface MdNode {
  type: string;
  value?: string;
  children?: MdNode[];
}

function htmlAsText() {
  const visit = (n: MdNode) => {
    if (n.type === 'html') n.type = 'text';
    n.children?.forEach(visit);
  };
  return (tree: MdNode) => visit(tree);
}

// A line break inside a paragraph stays a line break: people and agents
// write one command, item or address a line without leaving a blank line
// between, and Markdown alone would join them into one paragraph. Code keeps
// its own text (its nodes carry a value, not text children).
function lineBreaks() {
  const visit = (n: MdNode) => {
    if (!n.children) return;
    const out: MdNode[] = [];
    for (const c of n.children) {
      if (c.type === 'text' && c.value?.includes('\n')) {
        c.value.split(/\r?\n/).forEach((line, i) => {
          if (i > 0) out.push({ type: 'break' });
          if (line) out.push({ type: 'text', value: line });
        });
      } else {
        visit(c);
        out.push(c);
      }
    }
    n.children = out;
  };
  return (tree: MdNode) => visit(tree);
}

function HtmlBlock({ code, onOpenInCanvas }: { code: string; onOpenInCanvas?: (code: string) => void }) {
  const [preview, setPreview] = useState(false);
  return (
    <div className="my-2 overflow-hidden rounded-lg border border-[var(--card-border)]">
      <div className="flex items-center gap-2 border-b border-[var(--card-border)] bg-[var(--card-subtle)] px-3 py-1 text-xs">
        <span className="font-mono text-[var(--card-muted)]">html</span>
        <span className="flex-1" />
        {onOpenInCanvas && (
          <button type="button" onClick={() => onOpenInCanvas(code)} className="hover:underline">
            Open beside
          </button>
        )}
        <button type="button" onClick={() => setPreview((p) => !p)} className="hover:underline">
          {preview ? ' Source' : ' Preview'}
        </button>
      </div>
      {preview ? <HtmlPreview content={code} className="h-[18rem]" /> : <pre className="overflow-x-auto p-3 text-xs"><code>{code}</code></pre>}
    </div>
  );
}

function textOf(children: ReactNode): string {
  if (typeof children === 'string') return children;
  if (Array.isArray(children)) return children.map(textOf).join('');
  if (children && typeof children === 'object' && 'props' in children) return textOf((children as { props: { children?: ReactNode } }).props.children);
  return '';
}

export default function MarkdownView({
  content, className = '', size = 'default', onOpenInCanvas, mentionAgents, renderMention,
}: MarkdownProps) {
  const text = mentionAgents?.length ? linkMentions(content, mentionAgents) : content;
  const doc = size === 'document';
  // The element mapping keeps one identity for the renderer's life: a new
  // mapping on every render would remount each block (an HTML preview would
  // reload and fall back to its source whenever the conversation redraws).
  const live = useRef({ doc, onOpenInCanvas, mentionAgents, renderMention });
  live.current = { doc, onOpenInCanvas, mentionAgents, renderMention };
  const components = useMemo<Components>(() => ({
    h1: ({ children }) => (live.current.doc ? <h2 className="mt-3 text-xl font-semibold">{children}</h2> : <h3 className="mt-3 text-lg font-semibold">{children}</h3>),
    h2: ({ children }) => <h3 className="mt-3 text-base font-semibold">{children}</h3>,
    h3: ({ children }) => <h4 className="mt-2 text-sm font-semibold">{children}</h4>,
    h4: ({ children }) => <h5 className="mt-2 text-sm font-medium">{children}</h5>,
    p: ({ children }) => <p className="my-1.5">{children}</p>,
    ul: ({ children }) => <ul className="my-1.5 list-disc pl-5">{children}</ul>,
    ol: ({ children }) => <ol className="my-1.5 list-decimal pl-5">{children}</ol>,
    blockquote: ({ children }) => <blockquote className="my-2 border-l-2 border-[var(--card-border)] pl-3 text-[var(--card-muted)]">{children}</blockquote>,
    hr: () => <hr className="my-3 border-[var(--card-border)]" />,
    table: ({ children }) => (
      <div className="my-2 overflow-x-auto">
        <table className="border-collapse text-sm">{children}</table>
      </div>
    ),
    th: ({ children }) => <th className="border border-[var(--card-border)] px-2 py-1 text-left font-semibold">{children}</th>,
    td: ({ children }) => <td className="border border-[var(--card-border)] px-2 py-1">{children}</td>,
    a: ({ href, children }) => {
      if (!safeLink(href)) return <span>{children}{href ? ` (${href})` : ''}</span>;
      if (href!.startsWith('#mention-')) {
        const { mentionAgents, renderMention } = live.current;
        const agent = mentionAgents?.find((a) => `#mention-${a.ID}` === href);
        if (agent && renderMention) return <>{renderMention(agent)}</>;
        if (agent) return <MentionChip agent={agent} />;
        return <span>{children}</span>;
      }
      return (
        <a href={href} target="_blank" rel="noreferrer noopener" className="text-[var(--color-accent)] underline">
          {children}
        </a>
      );
    },
    img: ({ src, alt }) => {
      const s = typeof src === 'string' ? src : '';
      if (!safeImage(s)) return <span>{`![${alt ?? ''}](${s})`}</span>;
      return <img src={s} alt={alt ?? ''} referrerPolicy="no-referrer" className="max-w-full" />;
    },
    pre: ({ children }) => <>{children}</>,
    code: ({ className: cls, children }) => {
      const lang = /(?:^|\s)(?:lang|language)-([\w-]+)/.exec(cls ?? '')?.[1]?.toLowerCase();
      if (lang === 'html' || lang === 'svg' || lang === 'xhtml') return <HtmlBlock code={textOf(children).replace(/\n$/, '')} onOpenInCanvas={live.current.onOpenInCanvas} />;
      if (lang) {
        return (
          <pre className="my-2 overflow-x-auto rounded-lg border border-[var(--card-border)] bg-[var(--card-subtle)] p-3 text-xs">
            <code className={cls}>{children}</code>
          </pre>
        );
      }
      return <code className="rounded bg-[var(--card-subtle)] px-1 py-0.5 font-mono text-[0.9em]">{children}</code>;
    },
  }), []);
  // A code block is shown highlighted or not at all: while its grammar loads
  // (once per language) the text waits with the block.
  const wanted = useMemo(() => fencedGrammars(text), [text]);
  if (!highlightingReady(wanted)) use(loadHighlighting(wanted));
  return (
    <div className={`murvo-md break-words ${markdownSizeClass(size)} ${className}`}>
      <ReactMarkdown
        remarkPlugins={doc ? [remarkGfm, htmlAsText] : [remarkGfm, htmlAsText, lineBreaks]}
        rehypePlugins={highlighter ? [[highlighter, { detect: false, plainText: ['no-highlight', 'nohighlight'], languages: loadedGrammars }]] : []}
        urlTransform={(u) => u}
        components={components}
      >
        {text}
      </ReactMarkdown>
    </div>
  );
}
