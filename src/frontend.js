// Scrolling module entry: bundled into /frontend.js.
