// ES module entry: the classes as named exports and the module object as the default export.
// Both come from the one CommonJS instance, so `require` and `import` share the add-on.
import addon from './index.js';

export const { Algorithm, AoaRssiCombiner, CalcFuncs } = addon;
export default addon;
