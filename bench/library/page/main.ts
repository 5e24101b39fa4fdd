// The browser build as the rep runs it, with two additions for measuring: the
// library queries are reachable from the page, and the platform's download
// can be held open so the benchmark hands the coordinator progress itself.
import { createElement } from "react";
import { createRoot } from "react-dom/client";
import { App } from "../../../interface/src/App";
import { createPlatform } from "../../../interface/src/platform";
import type { DownloadOutcome, DownloadProgress, DownloadRequest, Platform } from "../../../interface/src/platform/types";
import { initialState } from "../../../interface/src/state/appState";
import * as queries from "../../../interface/src/state/libraryQueries";
import { PresenterProvider } from "../../../interface/src/state/PresenterProvider";
import "../../../interface/src/styles.css";

interface Held {
  req: DownloadRequest;
  progress(p: DownloadProgress): void;
  fail(text: string): void;
}

const bench = {
  queries,
  initialState,
  /** "refuse": downloads fail at once; "hold": they wait for the benchmark. */
  downloads: "refuse" as "refuse" | "hold",
  held: [] as Held[],
};
(window as unknown as { __bench: typeof bench }).__bench = bench;

const real = createPlatform();
// Every member answers from the real adapter, bound to it, except the download.
const platform = new Proxy(real, {
  get(target, key) {
    if (key === "downloadAndStore") {
      return (req: DownloadRequest, onProgress: (p: DownloadProgress) => void, signal?: AbortSignal) =>
        new Promise<DownloadOutcome>((_resolve, reject) => {
          if (bench.downloads === "refuse") {
            reject(new Error("held back by the benchmark"));
            return;
          }
          const held: Held = { req, progress: onProgress, fail: (text) => reject(new Error(text)) };
          bench.held.push(held);
          signal?.addEventListener("abort", () => held.fail("download cancelled"), { once: true });
        });
    }
    const value = Reflect.get(target, key, target) as unknown;
    return typeof value === "function" ? (value as (...a: unknown[]) => unknown).bind(target) : value;
  },
}) as Platform;

createRoot(document.getElementById("root")!).render(createElement(PresenterProvider, { platform }, createElement(App)));
