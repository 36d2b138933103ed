import { useEffect, type ReactNode } from 'react';

// PageShell frames a page: its heading, a line on what it is for, its body.
export function PageShell({ title, intro, children }: { title: string; intro: string; children?: ReactNode }) {
  useEffect(() => {
    document.title = `${title} · Fenwy`;
  }, [title]);
  return (
    <section aria-labelledby="page-title" className="mx-auto w-full max-w-5xl">
      <h1 id="page-title" className="text-2xl font-semibold tracking-tight">
        {title}
      </h1>
      <p className="mt-1 text-sm text-[var(--card-muted)]">{intro}</p>
      <div className="mt-6">{children}</div>
    </section>
  );
}
