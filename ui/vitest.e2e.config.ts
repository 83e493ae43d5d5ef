import { defineConfig } from 'vitest/config';

// The browser tests drive the real backend and Chromium; they run one file at a time so two
// Chromiums never compete for the two cores.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    fileParallelism: false,
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
