import { StrictMode, useState } from 'react';
import { createRoot } from 'react-dom/client';
import './styles.css';
import { BrandMark } from './components/Brand';
import { ConfirmHost, confirm } from './components/ConfirmDialog';

// The component playground: the shared pieces of the interface on one page.
function Playground() {
  const [answer, setAnswer] = useState<string>('');
  return (
    <main className="min-h-screen bg-[var(--page-bg)] p-8 text-[var(--card-text)]">
      <ConfirmHost />
      <div className="flex items-center gap-3">
        <BrandMark size={36} />
        <h1 className="text-2xl font-semibold">Fenwy components</h1>
      </div>
      <section className="mt-8 flex items-center gap-4">
        <button
          className="rounded-md bg-[var(--color-accent)] px-3 py-1.5 text-sm text-white"
          onClick={async () => setAnswer(String(await confirm({ title: 'Delete this task?', message: 'Its runs stay in the history.', danger: true })))}
        >
          Ask for confirmation
        </button>
        <span className="text-sm text-[var(--card-muted)]">{answer}</span>
      </section>
    </main>
  );
}

const root = document.getElementById('root');
if (!root) throw new Error('Root element not found');
createRoot(root).render(
  <StrictMode>
    <Playground />
  </StrictMode>,
);
