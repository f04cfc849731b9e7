// Scrolling module entry: bundled into /frontend.js, loaded after the client
// logic. Its state and the viewport watch are set up as it loads; the rest is
// wired once the document is built. The client logic registered its own
// start-up for that moment first, so the controls are wired before this runs.
import { publishScrollApi, watchViewport, wireDocument } from './ui/scroll.js';

publishScrollApi();
watchViewport();

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', wireDocument, { once: true });
} else {
  wireDocument();
}
