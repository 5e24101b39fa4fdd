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

interface Window {
  __SHELL_BRIDGE__: ShellBridge;
  [key: string]: unknown;
}
