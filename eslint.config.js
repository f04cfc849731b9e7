// ESLint flat config for the interface (src/, browser modules) and the
// JavaScript around it (tests/, bench/, tools/, relay integration suites:
// Node modules). Formatting is Prettier's job, so no style rules here.
import js from '@eslint/js';
import globals from 'globals';

export default [
  { ignores: ['build/**', 'node_modules/**', 'test-artifacts/**'] },
  js.configs.recommended,
  {
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      'no-unused-vars': ['error', { argsIgnorePattern: '^_', caughtErrors: 'none' }],
      eqeqeq: ['error', 'always', { null: 'ignore' }],
      'no-var': 'error',
      // A variable read by a cleanup hook declared before it is assigned stays `let`.
      'prefer-const': ['error', { ignoreReadBeforeAssign: true }],
    },
  },
  {
    files: ['src/**/*.js'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: globals.browser },
  },
  {
    files: ['tests/**/*.{js,mjs}', 'bench/**/*.mjs', 'tools/**/*.mjs', 'relay/tests/**/*.mjs'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: { ...globals.node } },
  },
  {
    // Suites and benchmarks whose functions also run inside the page
    // (WebDriver's execute, Playwright's evaluate).
    files: ['tests/browser/**', 'tests/host/**', 'tests/e2e/**', 'tests/support/**', 'bench/**'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
];
