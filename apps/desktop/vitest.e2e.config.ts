import { defineConfig } from 'vitest/config';
import base from './vite.config.ts';

// End-to-end tests run the real daemon against the stand-in on the fixed development port, so
// they run one file at a time, with room for a loaded machine.
export default defineConfig({
  ...base,
  test: {
    include: ['tests/e2e/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 90_000,
    hookTimeout: 180_000,
  },
});
