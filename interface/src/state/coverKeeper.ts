// The provider's covers: loads the catalogue's covers once per content, draws
// deck covers once decks are mirrored and no mirror pass runs, and releases the in-memory image
// addresses it made once the state no longer holds them.
import { isCopyOfHandedFile, type CatalogManifest, type LocalLibraryState } from "@kelvor/shared";
import type { StoredBlob } from "../platform/types";
import type { Action, AppState } from "./appState";
import {
  COVER_CONCURRENCY,
  DECK_COVER_ATTEMPTS,
  DECK_COVER_DRAWINGS,
  loadThumbnails,
  thumbnailKey,
  thumbnailTargets,
  type DeckCoverRenderer,
} from "../lib/covers";

export interface CoverKeeperDeps {
  readonly stateRef: { readonly current: AppState };
  dispatch(action: Action): void;
  grant(artifactId: string): Promise<{ url: string }>;
  fetchBlob(url: string): Promise<Blob>;
  createUrl(bytes: Blob): string;
  revokeUrl(url: string): void;
  resolveUrl(blob: StoredBlob): Promise<string>;
  /** Until the PDF engine is configured there is none, and decks show no drawn cover. */
  renderDeckCover: DeckCoverRenderer | null;
}

interface Seen {
  manifest: CatalogManifest | null;
  local: LocalLibraryState | null;
  blobs: Record<string, StoredBlob> | null;
  thumbnails: Record<string, string> | null;
  mirroring: boolean;
}

export class CoverKeeper {
  /** The content whose covers were last loaded; one value per run of the application. */
  private loadedHash: string | null = null;
  private readonly deckAttempts = new Map<string, number>();
  private readonly drawing = new Set<string>();
  /** Addresses this keeper made, and so must release. */
  private readonly owned = new Set<string>();
  private seen: Seen = { manifest: null, local: null, blobs: null, thumbnails: null, mirroring: false };

  constructor(private readonly deps: CoverKeeperDeps) {}

  /** Looks at a new state: starts what it calls for and releases what it dropped. */
  update(state: AppState): void {
    const seen = this.seen;
    this.seen = {
      manifest: state.manifest,
      local: state.local,
      blobs: state.blobs,
      thumbnails: state.thumbnails,
      mirroring: state.sync.running,
    };
    if (state.manifest !== seen.manifest) this.loadCatalogueCovers(state.manifest);
    if (state.thumbnails !== seen.thumbnails) this.release(state.thumbnails);
    if (
      state.manifest !== seen.manifest ||
      state.local !== seen.local ||
      state.blobs !== seen.blobs ||
      state.thumbnails !== seen.thumbnails ||
      state.sync.running !== seen.mirroring
    ) {
      this.drawDeckCovers(state);
    }
  }

  private loadCatalogueCovers(manifest: CatalogManifest | null): void {
    if (!manifest || manifest.contentHash === this.loadedHash) return;
    this.loadedHash = manifest.contentHash;
    const { stateRef } = this.deps;
    void loadThumbnails(
      thumbnailTargets(manifest.items),
      {
        grant: this.deps.grant,
        fetchBlob: this.deps.fetchBlob,
        createUrl: this.deps.createUrl,
        onLoaded: (key, url) => this.keep(key, url),
      },
      { concurrency: COVER_CONCURRENCY, isLoaded: (key) => Boolean(stateRef.current.thumbnails[key]) },
    );
  }

  /** Puts an address this keeper made under a key; an address the state did not take is released at once. */
  private keep(key: string, url: string): void {
    this.owned.add(url);
    this.deps.dispatch({ type: "thumbnail", key, url });
    if (this.deps.stateRef.current.thumbnails[key] !== url) this.revoke(url);
  }

  private revoke(url: string): void {
    if (!this.owned.delete(url)) return;
    this.deps.revokeUrl(url);
  }

  private release(thumbnails: Record<string, string>): void {
    if (this.owned.size === 0) return;
    const held = new Set(Object.values(thumbnails));
    for (const url of [...this.owned]) if (!held.has(url)) this.revoke(url);
  }

  private drawDeckCovers(state: AppState): void {
    const render = this.deps.renderDeckCover;
    // Not while a pass runs: a drawing reads the whole deck and renders a page,
    // work that would slow the pass the rep is waiting on. Its end brings them.
    if (!render || !state.manifest || state.sync.running) return;
    for (const item of state.manifest.items) {
      if (item.kind !== "deck") continue;
      // A cover drawn before the deck is mirrored would mean downloading it twice.
      const entry = Object.hasOwn(state.local.versions, item.itemId) ? state.local.versions[item.itemId] : undefined;
      const blob = Object.hasOwn(state.blobs, item.itemId) ? state.blobs[item.itemId] : undefined;
      if (!entry || entry.state !== "ready" || !blob || !isCopyOfHandedFile(blob, item)) continue;
      const key = thumbnailKey(item);
      if (state.thumbnails[key] || this.drawing.has(key)) continue;
      const attempts = this.deckAttempts.get(key) ?? 0;
      if (attempts >= DECK_COVER_ATTEMPTS) continue;
      if (this.drawing.size >= DECK_COVER_DRAWINGS) return;
      this.deckAttempts.set(key, attempts + 1);
      this.drawing.add(key);
      void this.drawDeckCover(key, blob, render);
    }
  }

  private async drawDeckCover(key: string, blob: StoredBlob, render: DeckCoverRenderer): Promise<void> {
    try {
      const cover = await render(await this.deps.resolveUrl(blob));
      this.keep(key, cover);
    } catch {
      // The card keeps its labelled placeholder; presenting reports an unreadable file.
    } finally {
      this.drawing.delete(key);
      // A finished drawing frees a place for a deck that was waiting.
      this.drawDeckCovers(this.deps.stateRef.current);
    }
  }
}
