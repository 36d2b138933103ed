// The highlighting step imports "lowlight"; the build points it here. It is
// given the grammars loaded so far (codeLanguages.ts loads each on first use),
// so the default set of three dozen grammars is never part of the interface.
export { createLowlight } from '../../node_modules/lowlight/lib/index.js';

export const common = {};
export const all = common;
