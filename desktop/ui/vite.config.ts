import { copyFileSync, mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig, type Plugin } from 'vite';

// The service addresses are fixed when the interface is built, from the same
// settings that fenwy's build pins (its FENWY_* CMake variables; scripts/build-ui.sh
// reads them from a configured build), so the shell and its interface always
// talk to one auth service. Blank values fall back to the loopback defaults.
function setting(name: string, fallback: string): string {
  const v = (process.env[name] ?? '').trim();
  return v === '' ? fallback : v;
}

// "/playground/" is served as "/playground/index.html": the same page twice.
function playgroundIndex(): Plugin {
  let outDir = 'dist';
  return {
    name: 'playground-index',
    apply: 'build',
    configResolved(c) {
      outDir = resolve(c.root, c.build.outDir);
    },
    closeBundle() {
      mkdirSync(resolve(outDir, 'playground'), { recursive: true });
      copyFileSync(resolve(outDir, 'playground.html'), resolve(outDir, 'playground/index.html'));
    },
  };
}

// The packages every page needs from the start (the runtime, the router and
// what it needs, the icons).
const firstLoadPackages = /\/node_modules\/(react|react-dom|scheduler|react-router|cookie|set-cookie-parser)\//;

export default defineConfig({
  plugins: [react(), tailwindcss(), playgroundIndex()],
  // The highlighter with a few grammars rather than its default three dozen.
  resolve: { alias: [{ find: /^lowlight$/, replacement: resolve(__dirname, 'src/chat/lowlight.ts') }] },
  define: {
    __MURVO_AUTH_URL__: JSON.stringify(setting('FENWY_AUTH_API_URL', 'http://localhost:8080')),
    __MURVO_KEY_SERVICE_URL__: JSON.stringify(setting('FENWY_KEY_SERVICE_URL', 'http://localhost:8081')),
    __MURVO_NOTIFICATIONS_URL__: JSON.stringify(setting('FENWY_NOTIFICATIONS_URL', 'http://localhost:8082')),
    // The realtime voice service; the shell's policy admits the same origin.
    __MURVO_VOICE_URL__: JSON.stringify(setting('FENWY_VOICE_URL', 'https://generativelanguage.googleapis.com')),
    // The chat product where tasks have their channels; empty: none.
    __MURVO_CHAT_URL__: JSON.stringify(setting('FENWY_CHAT_URL', '')),
    // The remote "murvo-base" image the set-up fetches; empty: fetched by hand.
    __MURVO_BASE_IMAGE_REMOTE__: JSON.stringify(setting('FENWY_BASE_IMAGE_REMOTE', '')),
    // The Web Push application-server key (an uncompressed P-256 public key, base64url).
    __MURVO_PUSH_KEY__: JSON.stringify(setting('FENWY_PUSH_PUBLIC_KEY', 'BAYTQ8rUu_S4pRrKS2eSLoOESB4F7B4AwQBEW6NhxN5uHbChbvaFcOULqLH7zuy3OtaA94LGMNhUGzbpvAzbmTA')),
  },
  server: { port: 5179, strictPort: true },
  build: {
    outDir: process.env.MURVO_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    // Everything ships inside the application: no file is fetched from elsewhere.
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        main: resolve(__dirname, 'index.html'),
        playground: resolve(__dirname, 'playground.html'),
      },
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        manualChunks(id) {
          // The first load: the component runtime, the router, the icons, the
          // sign-in and server clients and the shared components, with the
          // confirmation dialog and the command bridge beside them. Every
          // other package (Markdown and highlighting among them) goes with
          // the code that first uses it, loaded when that is first shown.
          if (id.includes('/src/components/ConfirmDialog.')) return 'ConfirmDialog';
          if (id.includes('/src/lib/bridge.')) return 'core';
          // Loaded only where a folder is chosen: a chunk of its own.
          if (id.includes('/src/lib/dialog.')) return undefined;
          if (id.includes('/src/lib/notificationPlugin.')) return undefined;
          if (id.includes('/src/lib/barcodeScannerPlugin.')) return undefined;
          if (firstLoadPackages.test(id) || id.includes('/src/lib/') || id.includes('/src/components/')) return 'src';
          return undefined;
        },
      },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    setupFiles: ['src/testSetup.ts'],
    // Others compile on this machine at the same time: one worker is plenty.
    fileParallelism: false,
    pool: 'threads',
    poolOptions: { threads: { singleThread: true } },
  },
});
