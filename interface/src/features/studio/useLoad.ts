// The loader that the attention board and the people list share. Each load carries a number;
// only the newest load's answer is kept, so a quick second action (two section switches, a
// reload right after a dialog closes) never has an older answer overwrite a newer one, and a
// load that answers after its screen has gone is dropped.
import { useCallback, useEffect, useRef, useState } from "react";
import type { ApiClient } from "../../api/client";
import { messageOf } from "../../lib/failure";
import { usePresenter } from "../../state/PresenterProvider";

export interface Loaded<T> {
  data: T | null;
  error: string | null;
  /** True until the first load ends and during every reload. */
  busy: boolean;
  /** Loads again; answers when done. */
  reload(): Promise<void>;
}

export function useLoad<T>(loader: (api: ApiClient) => Promise<T>, fallback: string): Loaded<T> {
  const { api } = usePresenter();
  // Held by reference and refreshed on every render: a screen that passes a new function each
  // render loads once on opening, not once per render.
  const loaderRef = useRef(loader);
  loaderRef.current = loader;
  const latest = useRef(0);
  const [state, setState] = useState<{ data: T | null; error: string | null; busy: boolean }>({
    data: null,
    error: null,
    busy: true,
  });

  const reload = useCallback(async () => {
    const ticket = ++latest.current;
    setState((s) => ({ ...s, busy: true }));
    try {
      const data = await loaderRef.current(api);
      if (ticket === latest.current) setState({ data, error: null, busy: false });
    } catch (e) {
      if (ticket === latest.current) setState((s) => ({ ...s, error: messageOf(e, fallback), busy: false }));
    }
  }, [api, fallback]);

  useEffect(() => {
    void reload();
    // Leaving retires whatever is still in flight.
    return () => {
      latest.current += 1;
    };
  }, [reload]);

  return { ...state, reload };
}
