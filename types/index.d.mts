// ES module view of dfe-locate: the same classes as named exports, and the whole module as the
// default export.
import * as addon from './index.js';

export * from './index.js';
export default addon;
