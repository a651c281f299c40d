// Lint for every JavaScript file of the project: ESLint's recommended rules plus a bound on
// how tangled one function may get. `npm test` runs it (scripts/test.sh); `npx eslint .` runs
// it alone.
'use strict';
const js = require('@eslint/js');
const globals = require('globals');

module.exports = [
  { ignores: ['build/**', 'build-*/**', 'node_modules/**', 'out/**', 'prebuilds/**', 'fuzz/**'] },
  js.configs.recommended,
  {
    files: ['**/*.js', '**/*.cjs'],
    languageOptions: { ecmaVersion: 2023, sourceType: 'commonjs', globals: { ...globals.node } },
  },
  {
    files: ['**/*.mjs'],
    languageOptions: { ecmaVersion: 2023, sourceType: 'module', globals: { ...globals.node } },
  },
  {
    rules: {
      'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none', ignoreRestSiblings: true }],
      // The most tangled functions today sit at 36; new code stays below that bound.
      complexity: ['error', { max: 36 }],
    },
  },
];
