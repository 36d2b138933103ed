// The unit tests render pages to text at once: the Markdown renderer, which
// pages load on first use, is loaded before them.
import { loadMarkdown } from './chat/Markdown';

await loadMarkdown();
