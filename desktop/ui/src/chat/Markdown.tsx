import { Suspense, use, type ComponentType, type ReactNode } from 'react';
import type { MentionAgent } from './mentions';

// Agent-written text is untrusted. Raw HTML in it is shown as text (the
// "html" nodes become text nodes before rendering), links keep only the web,
// mail, mention and in-app addresses, pictures only the web; anything else
// is written out as text. HTML runs only inside the sandboxed preview.
//
// The renderer (Markdown with tables and task lists, and code highlighting)
// loads the first time a text is shown; until then the text's place stays
// empty.

export type MarkdownSize = 'default' | 'inherit' | 'document';

export interface MarkdownProps {
  content: string;
  className?: string;
  size?: MarkdownSize;
  onOpenInCanvas?: (code: string) => void;
  mentionAgents?: MentionAgent[];
  renderMention?: (agent: MentionAgent) => ReactNode;
}

let View: ComponentType<MarkdownProps> | undefined;
let loading: Promise<void> | undefined;
let failed = false;

// loadMarkdown loads the renderer once. Texts shown after it has loaded render
// at once. Should it fail to load, texts are shown as they are written.
export function loadMarkdown(): Promise<void> {
  loading ??= import('./MarkdownView').then(
    (m) => {
      View = m.default;
    },
    () => {
      failed = true;
    },
  );
  return loading;
}

function Rendered(props: MarkdownProps) {
  if (!View && !failed) use(loadMarkdown());
  if (View) return <View {...props} />;
  const { content, className = '', size = 'default' } = props;
  return <div className={`murvo-md whitespace-pre-wrap break-words ${markdownSizeClass(size)} ${className}`}>{content}</div>;
}

export function markdownSizeClass(size: MarkdownSize): string {
  return size === 'inherit' ? '' : size === 'document' ? 'text-[15px] leading-7' : 'text-sm leading-6';
}

export function Markdown(props: MarkdownProps) {
  const { className = '', size = 'default' } = props;
  return (
    <Suspense fallback={<div aria-busy="true" className={`murvo-md break-words ${markdownSizeClass(size)} ${className}`} />}>
      <Rendered {...props} />
    </Suspense>
  );
}

export function HtmlPreview({ title = 'HTML preview', content, className = '' }: { title?: string; content: string; className?: string }) {
  return (
    <iframe
      title={title}
      srcDoc={content}
      sandbox="allow-scripts"
      referrerPolicy="no-referrer"
      allow=""
      className={`w-full border-0 bg-white ${className}`}
    />
  );
}
