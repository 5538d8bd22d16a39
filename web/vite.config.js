import { resolve } from 'node:path';
import { defineConfig } from 'vite';

const here = (name) => resolve(import.meta.dirname, name);

export default defineConfig({
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    rolldownOptions: {
      input: {
        main: here('index.html'),
        overlay: here('overlay.html'),
        region: here('region-selector.html'),
        outline: here('region-outline.html'),
        // The bridge modules are built whole, with their exports, so every
        // page script imports the same two modules.
        event: here('src/bridge/event.js'),
        window: here('src/bridge/window.js'),
      },
      preserveEntrySignatures: 'exports-only',
      treeshake: { moduleSideEffects: (id) => id.includes('/src/bridge/') },
      output: {
        // The build's preload support travels with the bridge, in one module
        // that all pages share.
        manualChunks(id) {
          if (id.includes('/src/bridge/window.js')) return 'window';
          if (/\/src\/bridge\/|modulepreload-polyfill|preload-helper/.test(id)) return 'event';
          return undefined;
        },
      },
    },
  },
});
