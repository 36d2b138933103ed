import githubLogo from '../assets/github.png';

// The GitHub mark is black; on a dark theme it takes the theme's foreground
// colour instead (the picture serves as a mask), so it never disappears into
// a dark card.
export function GitHubMark({ size }: { size: number }) {
  const mask = `url(${githubLogo}) center / contain no-repeat`;
  return (
    <>
      <img src={githubLogo} alt="" width={size} height={size} data-testid="github-mark-light" className="dark:hidden" />
      <span
        aria-hidden
        data-testid="github-mark-dark"
        className="hidden shrink-0 dark:inline-block"
        style={{ width: size, height: size, backgroundColor: 'var(--card-text)', WebkitMask: mask, mask }}
      />
    </>
  );
}
