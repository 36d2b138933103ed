// Page-wide adjustments made once at start.

export function installScrollIndicator(): void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  document.addEventListener(
    'scroll',
    (e) => {
      const target = e.target instanceof Element ? e.target : document.documentElement;
      target.classList.add('is-scrolling');
      document.documentElement.classList.add('is-scrolling');
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        for (const el of Array.from(document.querySelectorAll('.is-scrolling'))) el.classList.remove('is-scrolling');
      }, 800);
    },
    { capture: true, passive: true },
  );
}

function typingInto(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLElement && el.isContentEditable) return true;
  if (el instanceof HTMLInputElement) return !['checkbox', 'radio', 'button'].includes(el.type);
  return false;
}

export function installPhoneAdjustments(): void {
  const root = document.documentElement;
  root.classList.add('mobile-app');
  document
    .querySelector('meta[name="viewport"]')
    ?.setAttribute('content', 'width=device-width, initial-scale=1, maximum-scale=1, user-scalable=no');
  const vv = window.visualViewport;
  const size = () => {
    root.style.setProperty('--app-height', `${vv ? vv.height : window.innerHeight}px`);
    root.style.setProperty('--app-top', `${vv ? vv.offsetTop : 0}px`);
  };
  size();
  vv?.addEventListener('resize', size);
  vv?.addEventListener('scroll', size);
  const keyboard = () => root.classList.toggle('keyboard-open', typingInto(document.activeElement));
  document.addEventListener('focusin', keyboard);
  document.addEventListener('focusout', () => {
    setTimeout(() => window.scrollTo(0, 0), 50);
    setTimeout(keyboard, 0);
  });
}
