import { defineConfig } from 'vite';

// Stable file names: the output is embedded into the executable, which serves it without cache
// headers, so content hashes buy nothing and would only churn the embedded file list.
export default defineConfig({
  base: '/',
  publicDir: false,
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    outDir: 'out',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/korvel.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith('.css')) ? 'assets/korvel.css' : 'assets/[name][extname]',
      },
    },
  },
});
