import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { useLocation } from 'react-router';
import { Download, Maximize2, Minimize2, X } from 'lucide-react';
import { useOrganizations } from '../app/auth';
import { useServerClient } from '../app/server';
import { TaskDrawer } from '../tasks/TaskDrawer';
import { ArtifactPreview, saveBlob } from './attachments';
import { HtmlPreview } from './Markdown';
import { sizeText } from './files';

export type CanvasItem =
  | { kind: 'file'; artifactId: string; title: string; mimeType?: string; bytes?: number }
  | { kind: 'inline'; code: string; title: string }
  | { kind: 'desktop'; runId: string; agentId?: string; title: string; context?: string }
  | { kind: 'task'; taskId: string; title: string };

interface CanvasValue {
  open: (item: CanvasItem) => void;
}

const CanvasContext = createContext<CanvasValue | null>(null);
const MARK = 'murvoChatOverlay';

// The desktop view of a run is supplied by the fleet pages; until one is
// registered the canvas says so.
let desktopView: ((p: { runId: string; agentId?: string; onClose: () => void }) => ReactNode) | null = null;
export function registerCanvasDesktop(view: typeof desktopView) {
  desktopView = view;
}

export function useChatCanvas(): CanvasValue | null {
  return useContext(CanvasContext);
}

export function canvasOpeners(canvas: CanvasValue | null) {
  return {
    available: !!canvas,
    task: (taskId: string, title: string) => canvas?.open({ kind: 'task', taskId, title }),
    desktop: (runId: string, agentId: string | undefined, title: string, context?: string) => canvas?.open({ kind: 'desktop', runId, agentId, title, context }),
    file: (artifactId: string, title: string, bytes?: number) => canvas?.open({ kind: 'file', artifactId, title, bytes }),
  };
}

export function ChatCanvasProvider({ children }: { children: ReactNode }) {
  const { client } = useServerClient();
  const { activeOrgId } = useOrganizations();
  const location = useLocation();
  const [item, setItem] = useState<(CanvasItem & { org: string }) | null>(null);
  const [full, setFull] = useState(false);
  const [size, setSize] = useState<number | undefined>(undefined);
  const focus = useRef<HTMLElement | null>(null);
  const pushed = useRef(false);

  const close = useCallback(() => {
    setItem(null);
    if (pushed.current && (window.history.state as Record<string, unknown> | null)?.[MARK]) window.history.back();
    pushed.current = false;
    focus.current?.focus?.();
  }, []);

  const open = useCallback(
    (next: CanvasItem) => {
      if (!activeOrgId) return;
      focus.current = document.activeElement as HTMLElement | null;
      setFull(next.kind === 'desktop');
      setSize(next.kind === 'file' ? next.bytes : undefined);
      setItem({ ...next, org: activeOrgId });
      if (!pushed.current) {
        window.history.pushState({ ...(window.history.state ?? {}), [MARK]: true }, '');
        pushed.current = true;
      }
    },
    [activeOrgId],
  );

  // Going back closes the overlay; so does leaving the page or the organisation.
  useEffect(() => {
    const pop = () => {
      if (!pushed.current) return;
      pushed.current = false;
      setItem(null);
    };
    window.addEventListener('popstate', pop);
    return () => window.removeEventListener('popstate', pop);
  }, []);
  const path = useRef(location.pathname);
  useEffect(() => {
    if (path.current !== location.pathname) {
      path.current = location.pathname;
      pushed.current = false;
      setItem(null);
    }
  }, [location.pathname]);
  useEffect(() => {
    if (item && item.org !== activeOrgId) close();
  }, [activeOrgId, item, close]);
  useEffect(() => {
    if (!item || item.kind === 'task') return;
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        close();
      }
    };
    window.addEventListener('keydown', key, true);
    return () => window.removeEventListener('keydown', key, true);
  }, [item, close]);

  let overlay: ReactNode = null;
  if (item?.kind === 'task') {
    overlay = <TaskDrawer client={client} taskId={item.taskId} onClose={close} />;
  } else if (item) {
    const title = item.title || 'Detail view';
    const sheet = item.kind !== 'desktop';
    overlay = createPortal(
      <div className="fixed inset-0 z-50">
        <div className="absolute inset-0 bg-black/30" onClick={sheet ? close : undefined} />
        <div
          role="dialog"
          aria-modal="true"
          aria-label={title}
          className={`absolute flex flex-col bg-[var(--card-surface)] text-[var(--card-text)] shadow-xl ${
            sheet ? 'inset-y-0 right-0 w-[min(720px,100%)]' : full ? 'inset-0' : 'left-1/2 top-1/2 h-[90vh] w-[min(960px,94vw)] -translate-x-1/2 -translate-y-1/2 rounded-xl'
          }`}
        >
          <header className="flex items-center gap-2 border-b border-[var(--card-border)] px-4 py-2">
            <div className="min-w-0 flex-1">
              <div className="truncate text-sm font-semibold">{title}</div>
              {item.kind === 'desktop' && item.context && <div className="truncate text-xs text-[var(--card-muted)]">{item.context}</div>}
              {item.kind === 'file' && size !== undefined && <div className="text-xs text-[var(--card-muted)]">{sizeText(size, true)}</div>}
            </div>
            {item.kind === 'file' && (
              <button type="button" aria-label={`Download ${title}`} title="Download" onClick={() => client && void client.downloadArtifact(item.artifactId).then((b) => saveBlob(b, title)).catch(() => undefined)} className="rounded-md p-1.5 hover:bg-[var(--card-subtle)]">
                <Download size={15} aria-hidden />
              </button>
            )}
            <button type="button" aria-label={full ? 'Exit full screen' : 'Full screen'} onClick={() => setFull((f) => !f)} className="rounded-md p-1.5 hover:bg-[var(--card-subtle)]">
              {full ? <Minimize2 size={15} aria-hidden /> : <Maximize2 size={15} aria-hidden />}
            </button>
            <button type="button" aria-label="Close and return to the conversation" onClick={close} className="rounded-md p-1.5 hover:bg-[var(--card-subtle)]">
              <X size={15} aria-hidden />
            </button>
          </header>
          <div className="min-h-0 flex-1 overflow-auto p-4">
            {item.kind === 'inline' && <HtmlPreview title={title} content={item.code} className="h-full" />}
            {item.kind === 'file' && <ArtifactPreview key={item.artifactId} client={client} id={item.artifactId} name={title} mimeType={item.mimeType} onLoaded={setSize} />}
            {item.kind === 'desktop' &&
              (desktopView ? desktopView({ runId: item.runId, agentId: item.agentId, onClose: close }) : <p className="text-sm text-[var(--card-muted)]">The live screen opens from the fleet page.</p>)}
          </div>
        </div>
      </div>,
      document.body,
    );
  }
  return (
    <CanvasContext.Provider value={{ open }}>
      {children}
      {overlay}
    </CanvasContext.Provider>
  );
}
