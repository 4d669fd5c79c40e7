// The page's linter: the JavaScript, TypeScript and React-hooks rule sets as their makers
// recommend them, over the page, its tests and its build configuration; the JavaScript rules
// over the stand-in's Node modules.
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import { defineConfig, globalIgnores } from 'eslint/config';
import globals from 'globals';
import tseslint from 'typescript-eslint';

// Taking a member out with a rest pattern (`const { kind, ...rest } = frame`) is how a copy drops it.
const unusedVars = ['error', { ignoreRestSiblings: true }];

export default defineConfig([
  globalIgnores(['dist', 'dist-local']),
  {
    linterOptions: { reportUnusedDisableDirectives: 'error' },
  },
  {
    files: ['**/*.{ts,tsx}'],
    extends: [js.configs.recommended, tseslint.configs.recommended, reactHooks.configs.flat.recommended],
    rules: { '@typescript-eslint/no-unused-vars': unusedVars },
  },
  {
    files: ['**/*.{js,mjs}'],
    extends: [js.configs.recommended],
    languageOptions: { globals: globals.node },
    rules: { 'no-unused-vars': unusedVars },
  },
  {
    // The benchmark's probes run inside the page, and its driver hands functions to the page.
    files: ['bench/**/*.{js,mjs}'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  {
    // Tests read parsed JSON and TOML by path in their assertions: an `any` there is the test's
    // own input, not a hole in the page's types.
    files: ['tests/**/*.{ts,tsx}'],
    rules: { '@typescript-eslint/no-explicit-any': 'off' },
  },
]);
