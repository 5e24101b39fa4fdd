import { vi } from "vitest";
import type { TokenKey, TokenStore } from "../../src/api";

export interface SeenRequest {
  url: string;
  path: string;
  method: string;
  headers: Record<string, string>;
  body: string | undefined;
}

export type Handler = (req: SeenRequest) => Response | Promise<Response>;

export function json(status: number, body: unknown, headers: Record<string, string> = {}): Response {
  return new Response(JSON.stringify(body), {
    status,
    headers: { "content-type": "application/json", ...headers },
  });
}

export function text(status: number, body: string): Response {
  return new Response(body === "" ? null : body, { status });
}

/** Replaces the global fetch with a handler and records every request it sees. */
export function fakeFetch(handler: Handler) {
  const seen: SeenRequest[] = [];
  const fn = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = String(input);
    const headers: Record<string, string> = {};
    new Headers(init?.headers).forEach((v, k) => {
      headers[k] = v;
    });
    const req: SeenRequest = {
      url,
      path: new URL(url).pathname,
      method: init?.method ?? "GET",
      headers,
      body: typeof init?.body === "string" ? init.body : undefined,
    };
    seen.push(req);
    return handler(req);
  });
  vi.stubGlobal("fetch", fn);
  return {
    seen,
    to: (path: string) => seen.filter((r) => r.path === path),
  };
}

export function memoryTokens(initial: Partial<Record<TokenKey, string>> = {}) {
  const values = new Map<TokenKey, string>(Object.entries(initial) as [TokenKey, string][]);
  const log: string[] = [];
  const store: TokenStore = {
    read: async (key) => values.get(key) ?? null,
    write: async (key, value) => {
      log.push(`write ${key}`);
      values.set(key, value);
    },
    clear: async () => {
      log.push("clear");
      values.clear();
    },
  };
  return { store, values, log };
}

export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const BASE = "http://console.test";

export const USER = {
  id: "u1",
  name: "Ada Rep",
  email: "ada@example.test",
  role: "rep",
  mustChangePassword: false,
};

export const DEVICE = { id: "d1", name: "Linux desktop", platform: "linux" };
