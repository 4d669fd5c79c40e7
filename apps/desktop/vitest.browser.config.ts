import { defineConfig, mergeConfig } from 'vitest/config';
import base from './vite.config';

// Browser tests drive Debian's Chromium against the stand-in on the fixed development port,
// so they run one file at a time.
export default mergeConfig(
  base,
  defineConfig({
    test: {
      include: ['tests/browser/**/*.test.ts'],
      setupFiles: [],
      fileParallelism: false,
      testTimeout: 60_000,
      hookTimeout: 120_000,
    },
  }),
);
