// Client logic entry: bundled into /main.js.
import './session/state.js';
