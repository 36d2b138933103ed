// The highlighter's grammars: the languages agents write most, instead of
// the three dozen of the default set, so the interface stays small. The
// highlighting step imports "lowlight"; the build points it here.
import bash from 'highlight.js/lib/languages/bash';
import cpp from 'highlight.js/lib/languages/cpp';
import css from 'highlight.js/lib/languages/css';
import diff from 'highlight.js/lib/languages/diff';
import go from 'highlight.js/lib/languages/go';
import javascript from 'highlight.js/lib/languages/javascript';
import json from 'highlight.js/lib/languages/json';
import markdown from 'highlight.js/lib/languages/markdown';
import python from 'highlight.js/lib/languages/python';
import sql from 'highlight.js/lib/languages/sql';
import typescript from 'highlight.js/lib/languages/typescript';
import xml from 'highlight.js/lib/languages/xml';
import yaml from 'highlight.js/lib/languages/yaml';
export { createLowlight } from '../../node_modules/lowlight/lib/index.js';

export const common = { bash, cpp, css, diff, go, javascript, json, markdown, python, sql, typescript, xml, yaml };
export const all = common;
