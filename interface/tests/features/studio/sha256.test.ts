// @vitest-environment node
import { createHash, randomBytes } from "node:crypto";
import { describe, expect, it } from "vitest";
import { HASH_CHUNK_BYTES, Sha256, sha256OfBlob } from "../../../src/features/studio/sha256";

const ascii = (s: string) => new TextEncoder().encode(s);

describe("Sha256", () => {
  // FIPS 180-4 examples and the standard long message.
  it.each([
    ["the empty message", ascii(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"],
    ["abc", ascii("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"],
    [
      "the 448-bit message",
      ascii("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
    ],
    ["one million a", ascii("a".repeat(1_000_000)), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"],
  ])("gives the standard's digest of %s however it is sliced", (_name, bytes, digest) => {
    for (const slice of [1, 3, 63, 64, 65, 1000, bytes.length || 1]) {
      // Slicing per byte over a million bytes says nothing more than 63 does; keep it short.
      if (slice === 1 && bytes.length > 10_000) continue;
      const h = new Sha256();
      for (let at = 0; at < bytes.length; at += slice) h.update(bytes.subarray(at, at + slice));
      expect(h.digestHex(), `slices of ${slice}`).toBe(digest);
    }
  });
});

describe("sha256OfBlob", () => {
  it("matches Node's digest of a random 20 MiB blob at odd slice sizes, reporting after each slice", async () => {
    const bytes = randomBytes(20 * 1024 * 1024 + 17);
    const expected = createHash("sha256").update(bytes).digest("hex");
    const blob = new Blob([bytes]);
    for (const chunkBytes of [HASH_CHUNK_BYTES, 1_000_003, 64 * 1024 + 1, 4_194_241]) {
      const reports: number[] = [];
      const digest = await sha256OfBlob(blob, { chunkBytes, onProgress: (n) => reports.push(n) });
      expect(digest, `slices of ${chunkBytes}`).toBe(expected);
      expect(reports[0]).toBe(0);
      expect(reports.at(-1)).toBe(bytes.length);
      expect(reports).toHaveLength(1 + Math.ceil(bytes.length / chunkBytes));
    }
  });

  it("hashes an empty blob with one report of nothing hashed", async () => {
    const reports: number[] = [];
    expect(await sha256OfBlob(new Blob([]), { onProgress: (n) => reports.push(n) })).toBe(
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
    );
    expect(reports).toEqual([0]);
  });
});
