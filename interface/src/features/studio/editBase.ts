// The edits on the item editor's screen and the read they were made from (their base). Every
// read of the item goes through `applyRead`, so no read can slip someone else's change out from
// under an edit made here: what this administrator has not edited comes in silently; a field
// edited here that someone else changed since the base holds every save back until their
// changes are loaded, and a save is only ever made conditional on the base's entity tag.
import { FACET_LABELS, humanize, type ItemTags } from "@kelvor/shared";
import type { ItemPatch, StudioItemDetail } from "./api";
import { FIELD_LABELS } from "./editorWords";
import { mergeLists } from "./mergeLists";

/** One read of the item with the server's entity tag for it (null from a server that sends none). */
export interface Read {
  item: StudioItemDetail;
  etag: string | null;
}

export interface Draft {
  /** The item on screen: the base with the edits made here over it. */
  item: StudioItemDetail;
  /** What the edits are measured from, and the tag a save is made conditional on. */
  base: Read;
  /**
   * Set while someone else's changes hold every save back until they are loaded: the labels of
   * the fields edited here that they changed too (empty after a refused save, which names none).
   */
  clash: readonly string[] | null;
}

/**
 * What a read is for: `replace` takes the server's values for every field (after a save, say);
 * `keepEdits` keeps the edits over them (a re-read while converting, after an upload or a new
 * version); `loadTheirs` lays the edits over someone else's changes on purpose.
 */
export type ReadUse = "replace" | "keepEdits" | "loadTheirs";

/** One field an administrator edits: a value of its own, or one facet or signal of the tags. */
interface Field {
  label: string;
  get(item: StudioItemDetail): unknown;
  set(item: StudioItemDetail, value: unknown): StudioItemDetail;
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

const tagField = (part: keyof ItemTags, key: string, label: string): Field => ({
  label,
  get: (item) => (item.tags[part] as Record<string, unknown>)[key],
  set: (item, value) => ({ ...item, tags: { ...item.tags, [part]: { ...item.tags[part], [key]: value } } }),
});

const labelOf = (labels: Readonly<Record<string, string>>, key: string) =>
  Object.hasOwn(labels, key) ? labels[key] : humanize(key);

/** Every field any of these reads carries, in the order the editor shows them. */
function fieldsOf(...items: StudioItemDetail[]): Field[] {
  const keys = (part: keyof ItemTags) => [...new Set(items.flatMap((i) => Object.keys(i.tags[part])))];
  return [
    { label: FIELD_LABELS.title, get: (i) => i.title, set: (i, v) => ({ ...i, title: v as string }) },
    { label: FIELD_LABELS.summary, get: (i) => i.summary, set: (i, v) => ({ ...i, summary: v as string | null }) },
    ...keys("facets").map((key) => tagField("facets", key, labelOf(FACET_LABELS, key))),
    ...keys("signals").map((key) => tagField("signals", key, labelOf(FIELD_LABELS, key))),
  ];
}

/**
 * A read's cover address, unless it names the file already on screen: the address is signed
 * afresh on every read, and a new one would fetch the same picture again. The path names the
 * stored file; only the signature after it changes.
 */
function keepCover(fresh: StudioItemDetail, shown: StudioItemDetail | undefined): StudioItemDetail {
  const file = (url: string) => url.split("?", 1)[0];
  const kept = shown?.coverUrl;
  return kept && fresh.coverUrl && file(kept) === file(fresh.coverUrl) ? { ...fresh, coverUrl: kept } : fresh;
}

/** The first read, or one that replaces every field. */
export function draftOf(read: Read, shown?: StudioItemDetail): Draft {
  return { item: keepCover(read.item, shown), base: read, clash: null };
}

/**
 * The screen after `read`, and the labels of the single-valued fields both sides changed to
 * different values (what "Load their changes" names: there the one on screen stays, and a list
 * both changed carries both changes).
 */
export function applyRead(draft: Draft | null, read: Read, use: ReadUse): { draft: Draft; bothChanged: string[] } {
  if (!draft || use === "replace") return { draft: draftOf(read, draft?.item), bothChanged: [] };
  const base = draft.base.item;
  const mine = draft.item;
  const theirs = keepCover(read.item, mine);
  const fields = fieldsOf(base, mine, theirs);
  const editedHere = (f: Field) => !same(f.get(mine), f.get(base));
  const changedThere = (f: Field) => !same(f.get(theirs), f.get(base));
  const clashing = fields.filter((f) => editedHere(f) && changedThere(f) && !same(f.get(mine), f.get(theirs)));
  const bothChanged = clashing.filter((f) => !Array.isArray(f.get(mine))).map((f) => f.label);

  if (use === "loadTheirs" || clashing.length === 0) {
    // Everything of theirs is on screen now, under the edits: the read becomes the base.
    const item = fields.reduce((out, f) => {
      if (!editedHere(f)) return out;
      const value = f.get(mine);
      const merged =
        Array.isArray(value) && changedThere(f) ? mergeLists(listOf(f.get(base)), value, listOf(f.get(theirs))) : value;
      return f.set(out, merged);
    }, theirs);
    return { draft: { item, base: read, clash: use === "loadTheirs" ? null : draft.clash }, bothChanged };
  }

  // A field edited here changed there too: the edits stay as typed and everything else comes in,
  // while the base keeps, for those fields, the values the edits were made from, and its tag,
  // so no save can go out over their change before it is loaded.
  const item = fields.reduce((out, f) => (editedHere(f) ? f.set(out, f.get(mine)) : out), theirs);
  const kept = clashing.reduce((out, f) => f.set(out, f.get(base)), read.item);
  const named = [...new Set([...(draft.clash ?? []), ...clashing.map((f) => f.label)])];
  return { draft: { item, base: { item: kept, etag: draft.base.etag }, clash: named }, bothChanged };
}

/**
 * The screen after a save of `sent` and the read that followed it: the read is the new base and
 * its values are shown, except for the fields edited while the save ran (those where `now`
 * differs from `sent`), which keep what was typed. `edited` says whether any such field differs
 * from the read, so the editor still has something to save.
 */
export function afterSave(sent: Draft, now: Draft, read: Read): { draft: Draft; edited: boolean } {
  const fields = fieldsOf(sent.item, now.item, read.item);
  const meanwhile = fields.filter((f) => !same(f.get(now.item), f.get(sent.item)));
  const item = meanwhile.reduce((out, f) => f.set(out, f.get(now.item)), keepCover(read.item, now.item));
  const edited = meanwhile.some((f) => !same(f.get(item), f.get(read.item)));
  return { draft: { item, base: read, clash: null }, edited };
}

/** A save refused because the item changed since the base: every save waits for their changes. */
export function refused(draft: Draft): Draft {
  return { ...draft, clash: draft.clash ?? [] };
}

const listOf = (value: unknown): (string | number)[] => (Array.isArray(value) ? value : []);

/**
 * The fields edited since the base, as a save sends them: a save carries nothing an
 * administrator left alone, so it cannot put back what someone else changed meanwhile.
 */
export function changedFields(draft: Draft): ItemPatch {
  const { item } = draft;
  const read = draft.base.item;
  const patch: ItemPatch = {};
  if (item.title !== read.title) patch.title = item.title.trim();
  if (item.summary !== read.summary) patch.summary = item.summary;
  if (!same(item.tags, read.tags)) patch.tags = item.tags;
  return patch;
}
