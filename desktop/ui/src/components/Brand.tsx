import { useEffect, useRef } from 'react';
import { invoke } from '../lib/bridge';
import { isDesktopWebView } from '../lib/runMode';

export function BrandMark({ size }: { size: number }) {
  return (
    <span
      className="inline-flex shrink-0 items-center justify-center"
      style={{ width: size, height: size, background: '#0f766e', borderRadius: size >= 32 ? 10 : 8 }}
    >
      <img src="/playground/branding/fenwy-sidebar.svg" alt="" width={Math.round(size * 0.6)} height={Math.round(size * 0.6)} />
    </span>
  );
}

// startDragging moves the desktop app's window from a press on a drag area
// (never from a button or a field inside it).
export function startDragging(e: { button: number; target: EventTarget | null; currentTarget: EventTarget | null }) {
  if (e.button !== 0 || !isDesktopWebView()) return;
  const t = e.target as HTMLElement | null;
  if (t && t !== e.currentTarget && t.closest('button, a, input, select, textarea, [role="button"], [role="combobox"]')) return;
  void invoke('window|start_dragging').catch(() => undefined);
}

// DragArea: the strip across the top that moves the window in the desktop app.
export function DragArea() {
  return <div data-drag-area onMouseDown={startDragging} className="fixed inset-x-0 top-0 z-40 h-12" />;
}

const WAVES: [number, number, number, number][] = [
  [2, 0.5, 0.5, 0.065],
  [3, -0.35, 1.1, 0.038],
  [5, 0.22, 0.2, 0.024],
];

// ContourBackground draws slowly moving contour rings behind the page.
export function ContourBackground({ accent }: { accent?: string }) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const canvas = ref.current;
    const ctx = canvas?.getContext('2d');
    if (!canvas || !ctx) return;
    let W = 0, H = 0, cx = 0, cy = 0, R = 0;
    const resize = () => {
      const d = Math.min(window.devicePixelRatio || 1, 2);
      W = window.innerWidth;
      H = window.innerHeight;
      canvas.width = W * d;
      canvas.height = H * d;
      canvas.style.width = `${W}px`;
      canvas.style.height = `${H}px`;
      ctx.setTransform(d, 0, 0, d, 0, 0);
      cx = 0.78 * W;
      cy = 0.26 * H;
      R = 0.55 * Math.max(W, H);
    };
    const css = getComputedStyle(document.documentElement);
    const accentColour = accent || css.getPropertyValue('--accent').trim() || '#059669';
    const dark = document.documentElement.classList.contains('dark');
    const line = css.getPropertyValue('--contour').trim() || (dark ? 'rgba(255,255,255,0.12)' : 'rgba(10,10,10,0.09)');
    const draw = (t: number) => {
      ctx.clearRect(0, 0, W, H);
      ctx.save();
      const s = 1 + 0.02 * (1 + Math.sin(0.4 * t));
      ctx.translate(cx, cy - 0.3 * window.scrollY);
      ctx.scale(s, s);
      ctx.translate(-cx, -cy);
      for (let i = 1; i <= 11; i++) {
        const r = (i / 11) * R;
        ctx.beginPath();
        for (let deg = 0; deg <= 360; deg += 3) {
          const th = (deg * Math.PI) / 180;
          let o = 0;
          for (const [f, sp, p, a] of WAVES) o += Math.sin(th * f + t * sp + i * p) * a * r;
          const x = cx + Math.cos(th) * (r + o);
          const y = cy + Math.sin(th) * (r + o) * 0.82;
          if (deg === 0) ctx.moveTo(x, y);
          else ctx.lineTo(x, y);
        }
        ctx.closePath();
        ctx.globalAlpha = i === 3 ? 0.45 : 1;
        ctx.strokeStyle = i === 3 ? accentColour : line;
        ctx.lineWidth = i === 3 ? 1.4 : 1;
        ctx.stroke();
      }
      ctx.restore();
    };
    resize();
    window.addEventListener('resize', resize);
    const still = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
    let frame = 0;
    const start = performance.now();
    const tick = () => {
      draw(((performance.now() - start) / 1000) * 0.14);
      frame = requestAnimationFrame(tick);
    };
    if (still) draw(0);
    else tick();
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener('resize', resize);
    };
  }, [accent]);
  return <canvas id="contours" ref={ref} aria-hidden="true" className="pointer-events-none fixed inset-0 -z-10" />;
}
