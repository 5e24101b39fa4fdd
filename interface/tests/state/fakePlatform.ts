// An in-memory platform for provider and screen tests: a secure store and a
// state document that the test can read, preset and make fail.
import type { Platform, PlatformCapabilities } from "../../src/platform/types";

const CAPABILITIES: PlatformCapabilities = Object.freeze({
  multiWindow: true,
  globalShortcuts: true,
  resumableDownloads: true,
  nativeFileStorage: true,
  nativePlayback: true,
  openExternal: false,
  selfUpdate: true,
});

export interface FakePlatformOptions {
  kind?: "native" | "web";
  stage?: boolean;
  secure?: Record<string, string>;
  document?: string | null;
  /** Members that replace the fakes below (downloads, purges, addresses). */
  overrides?: Partial<Platform>;
}

export function fakePlatform(options: FakePlatformOptions = {}) {
  const secure = new Map(Object.entries(options.secure ?? {}));
  let document: string | null = options.document ?? null;
  /** Every call that touches storage, in order: "init", "secureGet key", "write", ... */
  const calls: string[] = [];
  const writes: string[] = [];
  const failures = {
    secureDelete: new Map<string, string>(),
    secureSet: new Map<string, string>(),
    /** When set, each document write waits for the test to settle it. */
    holdWrites: false,
  };
  const heldWrites: Array<{ text: string; done: () => void; fail: (e: unknown) => void }> = [];

  const unused = (name: string) => () => {
    throw new Error(`${name} is not used here`);
  };

  const platform: Platform = {
    kind: options.kind ?? "native",
    capabilities: CAPABILITIES,
    init: async () => {
      calls.push("init");
    },
    secureGet: async (key) => {
      calls.push(`secureGet ${key}`);
      return secure.get(key) ?? null;
    },
    secureSet: async (key, value) => {
      calls.push(`secureSet ${key}`);
      const failure = failures.secureSet.get(key);
      if (failure) throw failure;
      secure.set(key, value);
    },
    secureDelete: async (key) => {
      calls.push(`secureDelete ${key}`);
      const failure = failures.secureDelete.get(key);
      if (failure) throw failure;
      secure.delete(key);
    },
    readLocalState: async () => {
      calls.push("readLocalState");
      return document;
    },
    writeLocalState: (text) => {
      calls.push("writeLocalState");
      if (!failures.holdWrites) {
        writes.push(text);
        document = text;
        return Promise.resolve();
      }
      return new Promise<void>((done, fail) => {
        heldWrites.push({
          text,
          done: () => {
            writes.push(text);
            document = text;
            done();
          },
          fail,
        });
      });
    },
    sha256Hex: unused("sha256Hex"),
    downloadAndStore: unused("downloadAndStore"),
    resolveUrl: unused("resolveUrl"),
    deleteBlob: unused("deleteBlob"),
    // The blob store's rows; none unless the test gives some.
    listBlobs: async () => [],
    purgeItemFiles: unused("purgeItemFiles"),
    checkForUpdate: unused("checkForUpdate"),
    installUpdate: unused("installUpdate"),
    registerShortcuts: async () => undefined,
    unregisterShortcuts: async () => undefined,
    shortcutLabel: () => "",
    isStageWindow: () => options.stage ?? false,
    stageShownByPresent: () => false,
    openStageWindow: unused("openStageWindow"),
    closeStageWindow: unused("closeStageWindow"),
    setStageFullscreen: async () => undefined,
    windowReport: async () => [],
    stageMounted: async () => undefined,
    broadcastStage: async () => undefined,
    onStageState: () => () => undefined,
    requestStageState: async () => undefined,
    openExternal: unused("openExternal"),
    onStageRequest: () => () => undefined,
    onStageClosed: () => () => undefined,
    ...options.overrides,
  };

  return {
    platform,
    secure,
    calls,
    writes,
    failures,
    heldWrites,
    get document() {
      return document;
    },
  };
}
