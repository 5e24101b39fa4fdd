// The shared vector files against this package's code. The server runs the same files.
import { describe, expect, it } from "vitest";
import { isEmailAddress } from "../src/email";
import { passwordChecks, passwordRefusal, type PasswordOwner } from "../src/password";
import {
  ITEM_FACET_FIELDS,
  USER_ROLES,
  extensionOf,
  kindForFile,
  mediaTypeOfBytes,
  SIGNATURE_BYTES,
  kindForMime,
  nominalRuntimeMs,
  payloadBytesOf,
  pickPresentationArtifact,
  type ArtifactRef,
  type ItemKind,
  type UserRole,
} from "../src/records";
import { buildSchemaFiles } from "../src/requests";
import { ROLE_LABELS, isStudioRole, roleRank, rolesAssignableBy } from "../src/roles";
import { compareVersions } from "../src/sync";
import {
  BUILT_IN_FACETS,
  SIGNAL_FIELDS,
  facetSlug,
  isFacetValue,
} from "../src/vocabularies";
import { vectors } from "./support/vectors";

const rows = <T extends { note?: string }>(list: T[], label: (c: T) => string) =>
  list.map((c) => [c.note ?? label(c), c] as const);

describe("password vectors", () => {
  type Case = { note: string; password: string; owner?: PasswordOwner; unmet: string[]; refusal: string | null };
  const { cases } = vectors<{ cases: Case[] }>("password.json");
  it.each(rows(cases, (c) => c.password))("%s", (_n, c) => {
    const checks = passwordChecks(c.password, c.owner);
    expect(checks.filter((check) => !check.met).map((check) => check.id)).toEqual(c.unmet);
    expect(passwordRefusal(c.password, c.owner)).toBe(c.refusal);
  });
});

describe("e-mail vectors", () => {
  const { cases } = vectors<{ cases: { note?: string; address: string; valid: boolean }[] }>("email.json");
  it.each(rows(cases, (c) => JSON.stringify(c.address)))("%s", (_n, c) => {
    expect(isEmailAddress(c.address)).toBe(c.valid);
  });
});

describe("facet value vectors", () => {
  const file = vectors<{
    values: { value: string; valid: boolean }[];
    slugs: { text: string; slug: string | null }[];
  }>("facet-values.json");
  it("tell facet values apart", () => {
    for (const c of file.values) expect(isFacetValue(c.value), JSON.stringify(c.value)).toBe(c.valid);
  });
  it("turn typed text into the stored value", () => {
    for (const c of file.slugs) expect(facetSlug(c.text), JSON.stringify(c.text)).toBe(c.slug);
  });
});

describe("file kind vectors", () => {
  const file = vectors<{
    extensions: { filename: string; extension: string }[];
    mimes: { mime: string | null; kind: ItemKind | null }[];
    files: { filename: string; mime: string | null; kind: ItemKind | null }[];
    signatures: { note: string; hex: string; mime: string | null }[];
  }>("file-kinds.json");
  it("find extensions", () => {
    for (const c of file.extensions) expect(extensionOf(c.filename), c.filename).toBe(c.extension);
  });
  it("read media types", () => {
    for (const c of file.mimes) expect(kindForMime(c.mime), String(c.mime)).toBe(c.kind);
  });
  it("decide by name first, then by type", () => {
    for (const c of file.files) expect(kindForFile(c), c.filename).toBe(c.kind);
  });
  it("read a media type from a file's first bytes", () => {
    for (const c of file.signatures) {
      const head = Uint8Array.from(c.hex.match(/../g) ?? [], (h) => parseInt(h, 16));
      expect(mediaTypeOfBytes(head.subarray(0, SIGNATURE_BYTES)), c.note).toBe(c.mime);
    }
  });
});

describe("version vectors", () => {
  const { cases } = vectors<{ cases: { note?: string; a: string; b: string; sign: number; value?: number }[] }>(
    "versions.json",
  );
  it.each(rows(cases, (c) => `${JSON.stringify(c.a)} against ${JSON.stringify(c.b)}`))("%s", (_n, c) => {
    const result = compareVersions(c.a, c.b);
    expect(Math.sign(result)).toBe(c.sign);
    if (c.value !== undefined) expect(result).toBe(c.value);
    // The comparison is antisymmetric.
    expect(Math.sign(compareVersions(c.b, c.a))).toBe(-c.sign || 0);
  });
});

describe("manifest vectors", () => {
  type Case = {
    note: string;
    kind: ItemKind;
    artifacts: ArtifactRef[];
    presentationArtifactId: string | null;
    payloadBytes: number | null;
    runtimeMs: number | null;
  };
  const { cases } = vectors<{ cases: Case[] }>("manifest.json");
  it.each(rows(cases, (c) => c.kind))("%s", (_n, c) => {
    const presentation = pickPresentationArtifact(c.kind, c.artifacts);
    expect(presentation?.id ?? null).toBe(c.presentationArtifactId);
    if (!presentation) return;
    expect(payloadBytesOf(c.artifacts, presentation)).toBe(c.payloadBytes);
    expect(nominalRuntimeMs(c.kind, c.artifacts, presentation)).toBe(c.runtimeMs);
  });
});

describe("vocabulary vectors", () => {
  type Role = { role: string; rank: number; label?: string; assignable: string[]; studio: boolean };
  const file = vectors<{
    lists: Record<string, string[]>;
    tags: { facets: string[]; signals: Record<string, string[]> };
    roles: Role[];
    builtIn: { facet: string; value: string; builtIn: boolean }[];
  }>("vocabularies.json");

  it("spell every list as the package emits it, in order", () => {
    // The emitted file is what the server loads; the roles reach it through roles.json.
    const emitted = buildSchemaFiles()["vocabularies.json"] as {
      lists: Record<string, readonly string[]>;
    };
    expect({ ...emitted.lists, userRoles: USER_ROLES }).toEqual(file.lists);
  });

  it("name the fields of a tags record", () => {
    expect(ITEM_FACET_FIELDS).toEqual(file.tags.facets);
    const byKind: Record<string, string[]> = {};
    for (const field of SIGNAL_FIELDS) (byKind[field.kind] ??= []).push(field.key);
    expect(byKind).toEqual(file.tags.signals);
  });

  it.each(file.roles.map((r) => [r.role, r] as const))("rank and label %s", (_n, r) => {
    const role = r.role as UserRole;
    expect(roleRank(role)).toBe(r.rank);
    if (r.label !== undefined) expect(ROLE_LABELS[role]).toBe(r.label);
    expect(rolesAssignableBy(role)).toEqual(r.assignable);
    expect(isStudioRole(role)).toBe(r.studio);
  });

  it("tell built-in facet values from the rest", () => {
    for (const c of file.builtIn) {
      const builtIn = Object.hasOwn(BUILT_IN_FACETS, c.facet)
        ? BUILT_IN_FACETS[c.facet as keyof typeof BUILT_IN_FACETS].includes(c.value)
        : false;
      expect(builtIn, `${c.facet} ${c.value}`).toBe(c.builtIn);
    }
  });
});
