// What the shell's bootstrap script gives the application's pages; the tests
// call it inside the page through WebDriver.
interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  call(group: string, command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<void>;
  registerShortcut(shortcuts: string | string[], handler: (state: string, shortcut: string) => void): Promise<void>;
  unregisterShortcut(shortcuts: string | string[]): Promise<void>;
  unregisterAllShortcuts(): Promise<void>;
  isShortcutRegistered(shortcut: string): Promise<boolean>;
  fileUrl(path: string): string;
}

/** What the deck test page (interface/test-pages/deck.tsx) lets the tests read and drive. */
interface DeckProbe {
  url: string | null;
  loaded: number[];
  pages: number[];
  links: string[];
  closes: number;
  openedAt: number | null;
  loadedAt: number | null;
  firstDrawnAt: number | null;
  setPage(page: number): void;
  bitmaps(): { count: number; bytes: number };
}

/** What the hash test page (interface/test-pages/hash.ts) lets the upload benchmark start and read. */
interface HashProbe {
  start(task: {
    kind: string;
    mb?: number;
    library?: boolean;
    chunk?: number;
    url?: string;
    via?: string;
    shown?: boolean;
    glide?: string;
  }): void;
  outcome: { ms: number; bytes: number; note?: string; error?: string } | null;
}

interface Window {
  __SHELL_BRIDGE__: ShellBridge;
  __deckProbe: DeckProbe;
  __hashProbe: HashProbe;
  [key: string]: unknown;
}
